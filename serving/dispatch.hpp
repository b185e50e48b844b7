#pragma once
// The dispatch entry both servers hand every request to.
#include <string>

#include "core/tables.hpp"
#include "net/http_message.hpp"

namespace vorna::serving {

// The request handler bound to a scheme flag: "s" for HTTPS, "" for plain HTTP.
net::Handler serverHandlerFn(Tables& tables, std::string schemeFlag);

}  // namespace vorna::serving

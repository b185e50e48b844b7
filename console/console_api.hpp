#pragma once
// `consoleActionsApi`: the endpoints a signed-in client calls under "/admin:inside:" + name.
// Parameters are form values (query and URL-encoded body; first value of each name): "s" site
// or list key, "d" subdomain or list value, "a" new value or rule key, "b" second value or
// current password, "z" and "y" extra option values; "hardUpload" takes s and d from the
// query and the multipart file field "f". Every handled call answers once: 200 with the
// action's message or view, 400 with a Spanish message.
#include <string_view>

#include "console/console_services.hpp"
#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::console {

// False, writing nothing, when the request is no API call: not POST, a name shorter than four
// characters, or no such endpoint.
Awaitable<bool> consoleActionsApi(const ConsoleServices& services, SharedTables& tables,
                                  std::string_view name, net::ResponseWriter& w, net::Request& r);

// The answer to parameters that are not valid UTF-8: they would make the saved configuration
// file unreadable.
inline constexpr std::string_view kInvalidTextMessage = "Texto no válido: se requiere UTF-8";

}  // namespace vorna::console

#pragma once
// The preprocessor gateway as content serving sees it: the one call that hands a request to a
// preprocessor program through CGI/1.1.
#include <functional>
#include <string>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"

namespace vorna::serving {

// `dynamic`: runs `programPath` once for the request and answers it with the program's output.
// `root` is the host's content directory (no trailing "/"), `path` the served path below it
// (root + path is the file to process), `extraQuery` the query text of the rewrite rule that
// applied ("" without one). Called after the host's extra response headers have been set on
// `w`.
using Dynamic = std::function<Awaitable<void>(
    SharedTables& tables, std::string root, std::string path, std::string extraQuery,
    std::string programPath, net::ResponseWriter& w, net::Request& r)>;

}  // namespace vorna::serving

#pragma once
// `dynamic`: the preprocessor gateway's entry for content serving. It runs the program once
// for the request through CGI/1.1 and answers the request with the program's output.
#include <asio/awaitable.hpp>
#include <string>

#include "core/shared_tables.hpp"
#include "net/http/http_message.hpp"
#include "serving/cgi/cgi_environment.hpp"

namespace vorna::serving {

// Runs `programPath` for `r`: `root` is the host's content directory (no trailing "/"), `path`
// the served path below it, `extraQuery` the query text a rewrite rule added ("" without one).
// Reads the tables only for an error page (program cannot be started). Returns once the
// program has exited; the program's pipes are driven by the request's executor, so a slow
// program or client never blocks an engine thread. The texts are taken by value: they must
// live in the coroutine's frame, not in the caller's.
asio::awaitable<void> dynamic(const SharedTables& tables, std::string root, std::string path,
                              std::string extraQuery, std::string programPath,
                              net::ResponseWriter& w, net::Request& r);

}  // namespace vorna::serving

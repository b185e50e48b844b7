#pragma once
// `dynamic`: the preprocessor gateway's entry for content serving. It runs the program once
// for the request through CGI/1.1 and answers the request with the program's output.
#include <string>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/cgi/cgi_environment.hpp"
#include "serving/cgi/cgi_gateway.hpp"
#include "serving/cgi/program_slots.hpp"

namespace vorna::serving {

// Runs `programPath` for `r`: `root` is the host's content directory (no trailing "/"), `path`
// the served path below it, `extraQuery` the query text a rewrite rule added ("" without one).
// Reads the tables only for an error page. Returns once the program has exited; the program's
// pipes are driven by the request's executor, so a slow program or client never blocks an
// engine thread. The program runs in a process group of its own, which is ended when the
// client goes away or the response's write deadline passes (504 when nothing was answered).
// Runs beyond the bounds of `slots` wait briefly, then are answered 503. The texts are taken
// by value: they must live in the coroutine's frame, not in the caller's.
Awaitable<void> dynamic(ProgramSlots& slots, const SharedTables& tables, std::string root,
                        std::string path, std::string extraQuery, std::string programPath,
                        net::ResponseWriter& w, net::Request& r);

// `dynamic` as content serving calls it, with the run bounds of `slots` (which must outlive
// the returned function).
Dynamic programGateway(ProgramSlots& slots);

}  // namespace vorna::serving

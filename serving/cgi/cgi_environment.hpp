#pragma once
// The description of one preprocessor run and the environment its program is given.
// Pure functions: no process, no socket, no shared table.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/cgi/program_slots.hpp"

namespace vorna::serving {

// `CgiHandler`: one run of a preprocessor program, as `dynamic` builds it.
struct CgiHandler {
  std::string path;              // the program path
  std::string root;              // the host's content directory, without a trailing "/"
  std::vector<std::string> env;  // extra "name=value" entries, appended last

  // Answers `r` with the program's output, once `slots` has room for the run. Defined in
  // cgi_gateway.cpp.
  Awaitable<void> ServeHTTP(ProgramSlots& slots, const SharedTables& tables, net::ResponseWriter& w,
                            net::Request& r) const;
};

// The software identifier given to programs as SERVER_SOFTWARE.
inline constexpr std::string_view kCgiServerSoftware = "ZENVA-Vorna";

// `upperCaseAndUnderscore`: '-' and '=' become '_', 'a'-'z' upper case, all else unchanged.
char upperCaseAndUnderscore(char c);

// `removeLeadingDuplicates`: drops every "name=value" entry for which a later entry starts with
// the same "name="; entries without '=' always stay; the order is otherwise kept.
std::vector<std::string> removeLeadingDuplicates(std::vector<std::string> env);

// Reads a variable of the server's own environment (std::getenv in the server).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The whole environment of a run: the request's variables, the few copied from the server's
// environment through `lookup`, then `handler.env`, with earlier duplicates removed.
std::vector<std::string> cgiEnvironment(const CgiHandler& handler, const net::Request& r,
                                        const EnvLookup& lookup);

// "host:port" split at its port, "[v6]:port" without the brackets; nullopt when the text has
// no port to split off.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace vorna::serving

#pragma once
// The console's entry under "/" + consoleArea + ":" ("/admin:") on every host and both
// servers: recognition, sessions and sign-in, sign-out, and the console's files. Signed-in
// POST requests go on to the API (console/console_api.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console_services.hpp"
#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/dispatch.hpp"

namespace vorna::console {

// The settings one console request reads, taken in one hold.
struct ConsoleNames {
  std::string area;             // "admin"
  std::string innerArea;        // "inside"
  std::string marker;           // "ok"
  std::string defaultDocument;  // "#.html"
  std::string userName;
  std::string password;
  std::int64_t maxBodyBytes = 0;
};
ConsoleNames consoleNames(const SharedTables& tables);

// `console`: false when the raw target does not start with "/admin:" (nothing is written);
// otherwise answers the request completely and returns true.
Awaitable<bool> console(const ConsoleServices& services, SharedTables& tables,
                        net::ResponseWriter& w, net::Request& r);

// `consoleActions`: `rest` is the target after "/admin:" cut before "?", `token` the query's
// session key, `names` the settings `console` read. Drops expired sessions, sets the two CORS
// headers, then handles sign-out, the signed-in area and sign-in. Returns false (with
// `fileName` set, the default document when the target names none) when the request is a file
// request of the public area.
Awaitable<bool> consoleActions(const ConsoleServices& services, SharedTables& tables,
                               const ConsoleNames& names, std::string_view rest,
                               std::string_view token, std::string& fileName,
                               net::ResponseWriter& w, net::Request& r);

// `consoleFiles`: a built-in file of `area`, else 400 for a ".." segment, else the file
// startDir + area + "/" + name from disk, else 404; errors through the response pages.
Awaitable<void> consoleFiles(SharedTables& tables, std::string_view area, std::string_view name,
                             net::ResponseWriter& w, const net::Request& r);

// `consoleHtmlRedir`: 200 with a page that sends the browser on to `url` at once.
Awaitable<void> consoleHtmlRedir(std::string_view url, net::ResponseWriter& w);

// The entry for the dispatch; `services` must outlive it.
serving::ConsoleEntry consoleEntry(const ConsoleServices& services);

}  // namespace vorna::console

#include "console/console_entry.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "console/console_api.hpp"
#include "console/embedded_assets.hpp"
#include "console/session_keys.hpp"
#include "core/clean_old_values.hpp"
#include "core/tables_memo.hpp"
#include "http/file_response.hpp"
#include "http/forms.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"
#include "serving/engine_context.hpp"

namespace vorna::console {
namespace {

// True when `target` begins with "/" + area + ":". Asked of every request the server gets, so
// it compares in place and copies nothing.
bool isConsoleTarget(std::string_view target, std::string_view area) {
  return target.size() > area.size() + 1 && target.front() == '/' &&
         target.substr(1, area.size()) == area && target[area.size() + 1] == ':';
}

// True when the raw target is under the console area of the settings. The area is kept per
// thread until the tables change, so the requests the console leaves alone take no hold.
bool isConsoleRequest(const SharedTables& tables, const net::Request& r) {
  thread_local TablesSnapshot<std::string> area;
  return isConsoleTarget(r.target, area.get(tables, [](const Tables& t) {
    return std::string(t.settings.consoleArea);
  }));
}

std::int64_t nowSeconds(const ConsoleServices& services) {
  return services.now ? services.now() : unixSeconds();
}

// `rest` split at its first ":" into the action and the file name; an empty name is the
// default document.
struct ActionAndName {
  std::string_view action;
  std::string name;
};
ActionAndName splitAction(std::string_view rest, std::string_view defaultDocument) {
  ActionAndName split{rest, std::string(rest)};
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    split.action = rest.substr(0, colon);
    split.name = std::string(rest.substr(colon + 1));
  }
  if (split.name.empty()) split.name = std::string(defaultDocument);
  return split;
}

// The sign-in form: the query with a URL-encoded body, or with a multipart body read within
// its small budget. A multipart body that fails gives no fields; other errors are ignored.
Awaitable<net::FormValues> signInForm(net::Request& r, std::int64_t maxBodyBytes) {
  auto media = net::parseMediaType(r.headers.get("Content-Type"));
  if (media && media->type == "multipart/form-data") {
    net::MultipartResult multipart = co_await net::parseMultipartForm(r, kSignInBudget);
    net::FormValues values = std::move(multipart.form.values);
    net::parseQueryInto(r.rawQuery, values);
    co_return values;
  }
  net::FormResult form = co_await net::parseForm(r, maxBodyBytes);
  co_return std::move(form.values);
}

Awaitable<void> answer(net::ResponseWriter& w, int status, std::string_view body) {
  w.writeHeader(status);
  if (!body.empty()) co_await w.write(body);
}

}  // namespace

ConsoleNames consoleNames(const SharedTables& tables) {
  return tables.read([](const Tables& t) {
    return ConsoleNames{t.settings.consoleArea,
                        t.settings.consoleInnerArea,
                        t.settings.sessionTokenName,
                        t.settings.consoleDefaultDocument,
                        t.settings.userName,
                        t.settings.password,
                        t.maxBodyBytes};
  });
}

Awaitable<bool> console(const ConsoleServices& services, SharedTables& tables,
                        net::ResponseWriter& w, net::Request& r) {
  const std::string_view target = r.target;
  if (!isConsoleRequest(tables, r)) co_return false;
  const ConsoleNames names = consoleNames(tables);
  const std::size_t prefixLength = names.area.size() + 2;

  // The key may follow the marker anywhere in the target, up to the next "&".
  std::string token;
  const std::string marker = "?" + names.marker;
  if (auto at = target.find(marker); at != std::string_view::npos) {
    std::string_view after = target.substr(at + marker.size());
    token = std::string(after.substr(0, after.find('&')));
  }
  std::string_view restView = target.substr(prefixLength);
  const std::string rest(restView.substr(0, restView.find('?')));

  std::string fileName;
  const bool answered =
      co_await consoleActions(services, tables, names, rest, token, fileName, w, r);
  if (answered) co_return true;
  co_await consoleFiles(tables, names.area, fileName, w, r);
  co_return true;
}

Awaitable<bool> consoleActions(const ConsoleServices& services, SharedTables& tables,
                               const ConsoleNames& names, std::string_view rest,
                               std::string_view token, std::string& fileName,
                               net::ResponseWriter& w, net::Request& r) {
  ActionAndName split = splitAction(rest, names.defaultDocument);
  const std::int64_t now = nowSeconds(services);

  std::string key(r.headers.get(names.marker));
  if (key.empty()) key = std::string(token);
  const bool signOut = split.action == "signout";
  const bool inner = split.action == names.innerArea;
  // Expired sessions go first; then the key is looked up, and its session pushed on (signed-in
  // area) or ended (sign-out), all in one hold.
  const bool validSession = tables.write([&](Tables& t) {
    cleanOldValues(t.consoleSessions, now);
    auto session = t.consoleSessions.find(key);
    if (session == t.consoleSessions.end()) return false;
    if (signOut) {
      t.consoleSessions.erase(session);
    } else if (inner) {
      session->second = now + kSessionSeconds;
    }
    return true;
  });

  w.header().set("Access-Control-Allow-Origin", "default://home");
  w.header().set("Access-Control-Allow-Headers", "ok");

  const std::string publicEntry = "/" + names.area + ":";
  if (signOut) {
    co_await consoleHtmlRedir(publicEntry, w);
    co_return true;
  }
  if (inner) {
    if (!validSession) {
      co_await consoleHtmlRedir(publicEntry, w);
      co_return true;
    }
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    const bool handled = co_await consoleActionsApi(services, tables, split.name, w, r);
    if (!handled) co_await consoleFiles(tables, names.innerArea, split.name, w, r);
    co_return true;
  }

  net::FormValues form = co_await signInForm(r, names.maxBodyBytes);
  auto user = form.find("u");
  auto password = form.find("p");
  if (user == form.end() || password == form.end()) {
    fileName = std::move(split.name);
    co_return false;
  }
  // Both are compared, so the time taken does not tell which one was wrong.
  const bool userMatches = sameSecret(net::firstValue(form, "u"), names.userName);
  const bool passwordMatches = sameSecret(net::firstValue(form, "p"), names.password);
  if (!userMatches || !passwordMatches) {
    co_await answer(w, 403, "");
    co_return true;
  }
  std::string sessionKey = newSessionKey();
  tables.write([&](Tables& t) { t.consoleSessions[sessionKey] = now + kSessionSeconds; });
  co_await answer(w, 200, names.marker + sessionKey);
  co_return true;
}

Awaitable<void> consoleFiles(SharedTables& tables, std::string_view area, std::string_view name,
                             net::ResponseWriter& w, const net::Request& r) {
  const net::ErrorPageRenderer pages = serving::errorPages(tables);
  if (std::optional<std::string_view> builtIn = embeddedFile(area, name)) {
    co_await net::serveContent(pages, w, r, name, *builtIn);
    co_return;
  }
  if (net::hasParentElement(name)) {
    co_await net::Error(pages, w, "console file name with a \"..\" segment", 400);
    co_return;
  }
  const std::string path = tables.read([](const Tables& t) { return t.settings.startDir; }) +
                           std::string(area) + "/" + std::string(name);
  net::OpenedFile file = net::OpenedFile::open(path);
  if (file.kind() != net::OpenedFile::Kind::regular) {
    co_await net::Error(pages, w, "no such console file", 404);
    co_return;
  }
  co_await net::serveFile(pages, w, r, path, std::move(file));
}

Awaitable<void> consoleHtmlRedir(std::string_view url, net::ResponseWriter& w) {
  w.header().set("Content-Type", "text/html; charset=UTF-8");
  w.writeHeader(200);
  co_await w.write("<meta http-equiv='refresh' content='0; URL=" + std::string(url) + "'/>");
}

serving::ConsoleEntry consoleEntry(const ConsoleServices& services) {
  return [&services](SharedTables& tables, net::ResponseWriter& w,
                     net::Request& r) -> std::optional<Awaitable<bool>> {
    // `console` looks again (the area may be renamed in between); this first look spares every
    // other request its coroutine.
    if (!isConsoleRequest(tables, r)) return std::nullopt;
    return console(services, tables, w, r);
  };
}

}  // namespace vorna::console

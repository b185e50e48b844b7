#include "serving/content_serving.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/fs_util.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"
#include "net/http/error_pages.hpp"
#include "serving/engine_context.hpp"
#include "http/file_response.hpp"
#include "serving/host_names.hpp"
#include "serving/redirect.hpp"
#include "serving/rewrite_variables.hpp"
#include "serving/rewrites.hpp"

namespace vorna::serving {
namespace {

// The subdomain of the site that serves the request, and what is needed of the settings
// before the file system is looked at.
struct HostLookup {
  WildcardMatch match;
  std::int64_t httpsOption = 0;  // option S of the matched subdomain's host key
  std::string startDir;
  std::string contentFolder;
};

// The per-host rules that depend on the served file, copied out of the tables.
struct FileRules {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string program;            // preprocessor for the extension, "" for none
  std::optional<std::string> mime;
  std::string typeHeader;
};

template <class Map>
const typename Map::mapped_type* entry(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// True when an element of `path`, split at "/" and "\", is "..".
bool hasParentElement(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A name the file system refuses (too long, a component not a directory, no permission to
// search, a NUL byte that would cut it short) counts as missing. A regular file stays open,
// so that sending it needs no second lookup of its name.
using Entry = net::OpenedFile::Kind;
net::OpenedFile inspect(const std::string& path) { return net::OpenedFile::open(path); }

// The preprocessor gateway comes with its own work item; until main installs it, a file
// that a configured and present program should process cannot be answered.
asio::awaitable<void> noGateway(SharedTables& tables, net::ResponseWriter& w) {
  co_await net::Error(errorPages(tables), w, "preprocessor gateway not installed", 500);
}

}  // namespace

asio::awaitable<void> serve(SharedTables& tables, ServedHost host, net::ResponseWriter& w,
                            net::Request& r, const Dynamic& dynamic) {
  HostLookup lookup = tables.read([&](const Tables& t) {
    HostLookup l;
    l.match = detectWildcards(t, host.subdomain, host.siteName);
    if (l.match.found) {
      const std::string key = l.match.key + "." + host.siteName;
      if (const HostOptions* options = entry(t.hostOptions, key)) l.httpsOption = options->httpsCertificate;
    }
    l.startDir = t.settings.startDir;
    l.contentFolder = t.settings.contentFolder;
    return l;
  });
  if (!lookup.match.found) {
    co_await net::Error(errorPages(tables), w, "no such subdomain", 404);
    co_return;
  }
  if (host.flag.empty() && !host.subdomain.empty() && lookup.httpsOption != 0) {
    std::string location = "https://" + host.subdomain + "." + host.domain + r.target;
    // Awaitables holding by-value arguments are made in a statement of their own: g++ 12
    // mishandles argument objects that live across a suspension inside a co_await expression.
    asio::awaitable<void> redirecting = Redirect(w, r, std::move(location), 301);
    co_await std::move(redirecting);
    co_return;
  }

  asio::awaitable<Choice> choosing = choose(tables, w, r, host, lookup.match.key);
  Choice choice = co_await std::move(choosing);
  if (!choice.proceed) co_return;
  std::string path = std::move(choice.path);
  if (hasParentElement(path)) {
    co_await net::Error(errorPages(tables), w, "parent reference in path", 400);
    co_return;
  }

  // The host's content directory, in directory form ("*" written "#").
  std::string root = lookup.startDir + changeWildcards(host.siteName) + "/";
  if (!host.subdomain.empty()) root += changeWildcards(lookup.match.key) + "/";
  root += lookup.contentFolder;

  std::string file = root + path;
  net::OpenedFile opened = inspect(file);
  if (opened.kind() == Entry::missing) {
    co_await net::Error(errorPages(tables), w, "no such file", 404);
    co_return;
  }
  const std::string key = host.subdomain.empty() ? host.siteName : hostKey(host.siteName, lookup.match.key);

  if (opened.kind() == Entry::directory) {
    // Served in place: no redirect adds a missing trailing slash, and nothing is ever listed.
    std::vector<std::string> names = tables.read([&](const Tables& t) {
      const auto* indexes = entry(t.hostIndexes, key);
      return indexes ? std::vector<std::string>(indexes->begin(), indexes->end())
                     : std::vector<std::string>{};
    });
    const std::string_view separator = !path.empty() && path.back() == '/' ? "" : "/";
    bool indexed = false;
    for (const std::string& name : names) {
      std::string candidate = file;
      candidate.append(separator).append(name);
      // As fileExists: anything but a directory.
      net::OpenedFile index = inspect(candidate);
      if (index.kind() != Entry::missing && index.kind() != Entry::directory) {
        path.append(separator).append(name);
        file = std::move(candidate);
        opened = std::move(index);
        indexed = true;
        break;
      }
    }
    if (!indexed) {
      co_await net::Error(errorPages(tables), w, "no index file", 404);
      co_return;
    }
  }

  const std::string_view extension = pathExtension(path);
  FileRules rules = tables.read([&](const Tables& t) {
    FileRules f;
    if (const auto* headers = entry(t.hostHeaders, key)) {
      f.headers.assign(headers->begin(), headers->end());
    }
    if (const auto* programs = entry(t.hostPreprocessors, key)) {
      if (const std::string* program = entry(*programs, extension)) f.program = *program;
    }
    if (const auto* mimes = entry(t.hostMimes, key)) {
      if (const std::string* type = entry(*mimes, extension)) f.mime = *type;
    }
    f.typeHeader = t.settings.typeHeader;
    return f;
  });

  for (const auto& [name, value] : rules.headers) {
    w.header().set(net::canonicalHeaderName(name), value);
  }
  // A program that has gone (or names a directory) leaves the file to be sent as it is.
  if (!rules.program.empty() && fileExists(rules.program)) {
    opened.reset();  // the program reads the file itself
    if (dynamic) {
      asio::awaitable<void> running = dynamic(tables, std::move(root), std::move(path),
                                              std::move(choice.extraQuery),
                                              std::move(rules.program), w, r);
      co_await std::move(running);
    } else {
      co_await noGateway(tables, w);
    }
    co_return;
  }
  if (rules.mime) w.header().set(rules.typeHeader, *rules.mime);
  const net::ErrorPageRenderer pages = errorPages(tables);
  asio::awaitable<void> sending = net::serveFile(pages, w, r, file, std::move(opened));
  co_await std::move(sending);
}

namespace {

struct ContentServing {
  Dynamic dynamic;
  asio::awaitable<void> operator()(SharedTables& tables, ServedHost host, net::ResponseWriter& w,
                                   net::Request& r) const {
    return serve(tables, std::move(host), w, r, dynamic);
  }
};

}  // namespace

ContentServer contentServer(Dynamic dynamic) { return ContentServing{std::move(dynamic)}; }

}  // namespace vorna::serving

#include "serving/content_serving.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs_util.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"
#include "core/tables_memo.hpp"
#include "http/file_response.hpp"
#include "net/http/error_pages.hpp"
#include "serving/engine_context.hpp"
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
  std::int64_t httpsOption = 0;  // httpsCertificate of the matched subdomain
  // The host's content directory, in directory form; shared with the thread's kept lookup,
  // so that finding it again copies no text.
  std::shared_ptr<const std::string> contentRoot;
};

// The per-host rules that depend on the served file, copied out of the tables.
struct FileRules {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string program;  // preprocessor for the extension, "" for none
  std::optional<std::string> mime;
  std::string typeHeader;
};

template <class Map>
const typename Map::mapped_type* entry(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A name the file system refuses (too long, a component not a directory, no permission to
// search, a NUL byte that would cut it short) counts as missing. A regular file stays open,
// so that sending it needs no second lookup of its name.
using Entry = net::OpenedFile::Kind;
net::OpenedFile inspect(const std::string& path) { return net::OpenedFile::open(path); }

// The preprocessor gateway comes with its own work item; until main installs it, a file
// that a configured and present program should process cannot be answered.
Awaitable<void> noGateway(SharedTables& tables, net::ResponseWriter& w) {
  co_await net::Error(errorPages(tables), w, "preprocessor gateway not installed", 500);
}

// The file a request maps to, refined step by step once the rewrites have given its path.
struct ServedFile {
  std::string file;        // the host's content directory, then the served path below it
  std::size_t rootLength;  // where the served path begins in `file`
  net::OpenedFile opened;

  std::string_view root() const { return std::string_view(file).substr(0, rootLength); }
  std::string_view path() const { return std::string_view(file).substr(rootLength); }
};

// The steps of `serve`, in request order. A step that cannot go on says why in a `Refusal`,
// which `serve` answers; the steps themselves never suspend, so a request that passes them
// costs no coroutine frame per step.
struct Refusal {
  const char* why = "";
  int status = 0;
};

// The host's content directory: its pair's directory, then the content folder.
std::string contentDirectory(const Tables& t, const ServedHost& host, const WildcardMatch& match) {
  const std::string_view subdomain = host.subdomain.empty() ? std::string_view() : match.key;
  return hostDirectory(t, host.siteName, subdomain) + t.settings.contentFolder;
}

// The subdomain entry of the site that covers the served subdomain (404 when none does), read
// with the settings that make up the content directory. It depends on the tables, the site and
// the subdomain alone, so the thread keeps it while the tables keep their version.
std::optional<HostLookup> findSubdomain(const SharedTables& tables, const ServedHost& host) {
  thread_local TablesMemo<HostLookup> lookups;
  HostLookup lookup = lookups.get(tables, host.siteName, host.subdomain, [&](const Tables& t) {
    HostLookup l;
    l.match = detectWildcards(t, host.subdomain, host.siteName);
    if (l.match.found) {
      const std::string key = l.match.key + "." + host.siteName;
      if (const HostOptions* options = entry(t.hostOptions, key))
        l.httpsOption = options->httpsCertificate;
      l.contentRoot = std::make_shared<const std::string>(contentDirectory(t, host, l.match));
    }
    return l;
  });
  if (!lookup.match.found) return std::nullopt;
  return lookup;
}

// Plain HTTP to a subdomain with HTTPS redirection on goes to the same target over HTTPS (301):
// the address to go to, or "" to serve here.
std::string httpsLocation(const ServedHost& host, const HostLookup& lookup, const net::Request& r) {
  if (!host.flag.empty() || host.subdomain.empty() || lookup.httpsOption == 0) return {};
  return "https://" + host.subdomain + "." + host.domain + r.target;
}

// Maps the rewritten path into the host's content directory. A path with a ".." element is
// refused (400) before the file system is asked; nothing there at all answers 404.
std::optional<ServedFile> mapIntoContent(const HostLookup& lookup, std::string_view path,
                                         Refusal& refusal) {
  if (net::hasParentElement(path)) {
    refusal = {"parent reference in path", 400};
    return std::nullopt;
  }
  const std::string& root = *lookup.contentRoot;
  ServedFile served{{}, root.size(), {}};
  served.file.reserve(root.size() + path.size());
  served.file.append(root).append(path);
  served.opened = inspect(served.file);
  if (served.opened.kind() == Entry::missing) {
    refusal = {"no such file", 404};
    return std::nullopt;
  }
  return served;
}

// A directory is served through the first of the host's index names that is there and is no
// directory itself (404 without one). Served in place: no redirect adds a missing trailing
// slash, and nothing is ever listed. Anything else passes on unchanged.
bool resolveIndex(const SharedTables& tables, const std::string& key, ServedFile& served,
                  Refusal& refusal) {
  if (served.opened.kind() != Entry::directory) return true;
  std::vector<std::string> names = tables.read([&](const Tables& t) {
    const auto* indexes = entry(t.hostIndexes, key);
    return indexes ? std::vector<std::string>(indexes->begin(), indexes->end())
                   : std::vector<std::string>{};
  });
  const std::string_view path = served.path();
  const std::string_view separator = !path.empty() && path.back() == '/' ? "" : "/";
  for (const std::string& name : names) {
    std::string candidate = served.file;
    candidate.append(separator).append(name);
    // As fileExists: anything but a directory.
    net::OpenedFile index = inspect(candidate);
    if (index.kind() != Entry::missing && index.kind() != Entry::directory) {
      served.file = std::move(candidate);
      served.opened = std::move(index);
      return true;
    }
  }
  refusal = {"no index file", 404};
  return false;
}

// Copies the host's rules for the served file's extension out of the tables and sets its
// extra headers on the response; the rest is for the step that answers. The rules depend on
// the tables, the host and the extension alone, so the thread keeps them (with the header
// names already in canonical form) while the tables keep their version.
FileRules applyHostRules(SharedTables& tables, const std::string& key, std::string_view path,
                         net::ResponseWriter& w) {
  const std::string_view extension = pathExtension(path);
  thread_local TablesMemo<FileRules> kept;
  FileRules rules = kept.get(tables, key, extension, [&](const Tables& t) {
    FileRules f;
    if (const auto* headers = entry(t.hostHeaders, key)) {
      for (const auto& [name, value] : *headers) {
        f.headers.emplace_back(net::canonicalHeaderName(name), value);
      }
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

  for (const auto& [name, value] : rules.headers) w.header().set(name, value);
  return rules;
}

// A program that has gone (or names a directory) leaves the file to be sent as it is.
bool preprocessed(const FileRules& rules) {
  return !rules.program.empty() && fileExists(rules.program);
}

// Hands the file to the preprocessor gateway, which answers with the program's output.
Awaitable<void> runPreprocessor(SharedTables& tables, const Dynamic& dynamic, std::string program,
                                ServedFile served, std::string extraQuery, net::ResponseWriter& w,
                                net::Request& r) {
  served.opened.reset();  // the program reads the file itself
  if (!dynamic) {
    co_await noGateway(tables, w);
    co_return;
  }
  Awaitable<void> running = dynamic(tables, std::string(served.root()), std::string(served.path()),
                                    std::move(extraQuery), std::move(program), w, r);
  co_await std::move(running);
}

// The answer of a step that refuses the request.
Awaitable<void> answerError(const SharedTables& tables, net::ResponseWriter& w, const char* why,
                            int status) {
  const net::ErrorPageRenderer pages = errorPages(tables);
  co_await net::Error(pages, w, why, status);
}

// Sends the served file with the file response.
Awaitable<void> sendServedFile(const SharedTables& tables, net::ResponseWriter& w,
                               const net::Request& r, ServedFile served) {
  const net::ErrorPageRenderer pages = errorPages(tables);
  Awaitable<void> sending = net::serveFile(pages, w, r, served.file, std::move(served.opened));
  co_await std::move(sending);
}

}  // namespace

Awaitable<void> serve(SharedTables& tables, const ServedHost& host, net::ResponseWriter& w,
                      net::Request& r, const Dynamic& dynamic) {
  // The steps never suspend: each hands back the one awaitable that writes the answer, which
  // owns what it needs, so that serving takes no coroutine frame of its own (a frame holding
  // every step's values would be too large for the allocator's per-thread cache).
  Refusal refusal;
  std::optional<HostLookup> lookup = findSubdomain(tables, host);
  if (!lookup) return answerError(tables, w, "no such subdomain", 404);

  if (std::string location = httpsLocation(host, *lookup, r); !location.empty()) {
    return Redirect(w, r, std::move(location), 301);
  }

  Choice choice = choose(tables, w, r, host, lookup->match.key);
  if (!choice.proceed) return std::move(*choice.redirect);

  std::optional<ServedFile> served = mapIntoContent(*lookup, choice.path, refusal);
  const std::string key =
      host.subdomain.empty() ? host.siteName : hostKey(host.siteName, lookup->match.key);
  if (!served || !resolveIndex(tables, key, *served, refusal)) {
    return answerError(tables, w, refusal.why, refusal.status);
  }

  FileRules rules = applyHostRules(tables, key, served->path(), w);
  if (preprocessed(rules)) {
    return runPreprocessor(tables, dynamic, std::move(rules.program), std::move(*served),
                           std::move(choice.extraQuery), w, r);
  }
  if (rules.mime) w.header().set(rules.typeHeader, *rules.mime);
  return sendServedFile(tables, w, r, std::move(*served));
}

namespace {

struct ContentServing {
  Dynamic dynamic;
  Awaitable<void> operator()(SharedTables& tables, const ServedHost& host, net::ResponseWriter& w,
                             net::Request& r) const {
    return serve(tables, host, w, r, dynamic);
  }
};

}  // namespace

ContentServer contentServer(Dynamic dynamic) { return ContentServing{std::move(dynamic)}; }

}  // namespace vorna::serving

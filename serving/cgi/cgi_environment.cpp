/*
 * Builds the "name=value" list that a program run receives as its environment. `cgiEnvironment`
 * derives entries from the request, copies a few from the server through `lookup`, and puts
 * `handler.env` at the end. Order carries meaning: entries are added without looking for an
 * existing name, and `removeLeadingDuplicates` finally keeps the last entry of each name, so the
 * handler's values override the request's.
 */
#include "serving/cgi/cgi_environment.hpp"

#include <cstdlib>

namespace vorna::serving {
namespace {

// The path of the target in its escaped form: the target as received, without an absolute
// form's scheme and authority and without its query.
std::string escapedPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (std::size_t scheme = path.find("://");
      scheme != std::string_view::npos && path.find('/') > scheme) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return path.empty() ? std::string("/") : std::string(path);
}

// The port of a Host value that ends in ':' and digits, else "80".
std::string serverPort(std::string_view host) {
  std::size_t colon = host.rfind(':');
  // "example:8080" gives "8080". For "[::1]" the last colon lies inside the address and leaves
  // "1]", which the digit check turns into "80".
  if (colon == std::string_view::npos || colon + 1 == host.size()) return "80";
  std::string_view digits = host.substr(colon + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return "80";
  }
  return std::string(digits);
}

std::string envName(std::string_view header) {
  std::string name;
  name.reserve(header.size());
  for (char c : header) name.push_back(upperCaseAndUnderscore(c));
  return name;
}

}  // namespace

char upperCaseAndUnderscore(char c) {
  // The first '=' of an entry ends its name, so a header name holding one would otherwise move the
  // border between name and value.
  if (c == '-' || c == '=') return '_';
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

std::vector<std::string> removeLeadingDuplicates(std::vector<std::string> env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    std::size_t eq = env[i].find('=');
    bool later = false;
    if (eq != std::string::npos) {
      // The '=' belongs to the prefix, so "PATH=" does not match a later "PATHEXT=" entry. {"A=1",
      // "B=2", "A=3"} becomes {"B=2", "A=3"}.
      std::string_view prefix(env[i].data(), eq + 1);
      for (std::size_t j = i + 1; j < env.size() && !later; ++j) {
        later = std::string_view(env[j]).starts_with(prefix);
      }
    }
    // The entry can be moved out, because later rounds compare only entries with higher indexes.
    if (!later) out.push_back(std::move(env[i]));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    // "[::1]:80" has its bracket at 4 and yields "::1" and "80"; "[::1]" ends at the bracket and
    // yields nullopt.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::vector<std::string> cgiEnvironment(const CgiHandler& handler, const net::Request& r,
                                        const EnvLookup& lookup) {
  std::vector<std::string> env;
  auto add = [&env](std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    env.push_back(std::move(entry));
  };

  std::string requestUri = escapedPath(r.target);
  if (!r.rawQuery.empty()) requestUri.append("?").append(r.rawQuery);
  std::string_view pathInfo = r.path;
  if (pathInfo.starts_with(handler.root)) pathInfo.remove_prefix(handler.root.size());

  add("SERVER_SOFTWARE", kCgiServerSoftware);
  add("SERVER_NAME", r.host);
  add("SERVER_PROTOCOL", "HTTP/1.1");
  add("HTTP_HOST", r.host);
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("REQUEST_METHOD", r.method);
  add("QUERY_STRING", r.rawQuery);
  add("REQUEST_URI", requestUri);
  add("PATH_INFO", pathInfo);
  add("SCRIPT_NAME", handler.root);
  add("SCRIPT_FILENAME", handler.path);
  add("SERVER_PORT", serverPort(r.host));

  // Without a port to split off, the whole text serves as address and host, and REMOTE_PORT is
  // left out.
  if (auto peer = splitHostPort(r.remoteAddr)) {
    add("REMOTE_ADDR", peer->first);
    add("REMOTE_HOST", peer->first);
    add("REMOTE_PORT", peer->second);
  } else {
    add("REMOTE_ADDR", r.remoteAddr);
    add("REMOTE_HOST", r.remoteAddr);
  }
  if (r.tls) add("HTTPS", "on");

  // One entry per header name, values joined in their order. Host is given above already.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : r.headers) {
    if (net::equalsIgnoreCase(name, "Host")) continue;
    // "X_Forwarded_For" would become the same variable as "X-Forwarded-For", letting a client
    // put its own value in front of the one a proxy set: such names are not passed on.
    if (name.find('_') != std::string::npos) continue;
    std::string converted = envName(name);
    if (converted == "PROXY") continue;  // httpoxy: never let a client set the proxy of a program
    // A linear search keeps the variables in the order their names first appeared. Two Accept
    // fields "a" and "b" become "HTTP_ACCEPT=a, b"; cookies are joined with "; ", the separator
    // used inside a Cookie field.
    auto it = headers.begin();
    while (it != headers.end() && it->first != converted) ++it;
    if (it == headers.end()) {
      headers.emplace_back(std::move(converted), value);
    } else {
      it->second.append(it->first == "COOKIE" ? "; " : ", ").append(value);
    }
  }
  for (const auto& [name, value] : headers) add("HTTP_" + name, value);

  if (r.contentLength > 0) add("CONTENT_LENGTH", std::to_string(r.contentLength));
  // The loop above also passes this field on as HTTP_CONTENT_TYPE; CGI programs look for the name
  // without the prefix.
  if (std::string_view type = r.headers.get("Content-Type"); !type.empty()) {
    add("CONTENT_TYPE", type);
  }

  std::optional<std::string> path = lookup("PATH");
  add("PATH", path && !path->empty() ? *path : "/bin:/usr/bin:/usr/ucb:/usr/bsd:/usr/local/bin");
  for (const char* name : {"SystemRoot", "COMSPEC", "PATHEXT", "WINDIR"}) {
    if (auto value = lookup(name); value && !value->empty()) add(name, *value);
  }

  // These must come last: `dynamic` supplies QUERY_STRING and SCRIPT_FILENAME here to replace the
  // ones added above.
  env.insert(env.end(), handler.env.begin(), handler.env.end());
  return removeLeadingDuplicates(std::move(env));
}

}  // namespace vorna::serving

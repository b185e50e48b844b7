/*
 * Resolves a file name extension to a media type through one process-wide table that is filled on
 * first use and not modified afterwards. Lookups return views of that table's strings, so an
 * answer needs neither a copy nor a lock. Each thread keeps its latest answer in front of the
 * table. The mime.types reader inserts only keys that the table it is given does not hold yet.
 */
#include "http/mime_types.hpp"

#include <cstring>
#include <fstream>

#include "base/text.hpp"

namespace vorna::net {
namespace {

constexpr std::string_view kSystemMimeTypes = "/etc/mime.types";

// Extensions are written in lower case with their dot, because the lookup lower-cases its key and
// then compares it exactly.
struct BuiltinType {
  std::string_view extension;
  std::string_view type;
};

// The types a web site needs most, fixed here so that they do not depend on the host's files.
constexpr BuiltinType kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=UTF-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=UTF-8"},
    {".html", "text/html; charset=UTF-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=UTF-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=UTF-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=UTF-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=UTF-8"},
};

const MimeTable& processTable() {
  // A local static is initialised once even when several threads arrive together. The built-ins go
  // in before the file because emplace() leaves an existing key alone; if the file cannot be
  // opened, the table holds just the built-ins.
  static const MimeTable table = [] {
    MimeTable t;
    for (const BuiltinType& b : kBuiltinTypes) t.emplace(b.extension, b.type);
    readMimeTypesFile(std::string(kSystemMimeTypes), t);
    return t;
  }();
  return table;
}

// '\n' is absent because getline() has removed it; '\r' covers files with CRLF line ends.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view fileExtension(std::string_view name) {
  // Scanning backwards finds the last dot, and a '/' met first means that the last segment has
  // none.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view mimeTypeByExtension(std::string_view extensionWithDot) {
  if (extensionWithDot.size() < 2 || extensionWithDot.front() != '.') return {};
  // A thread is asked for the same few extensions again and again, and the table never
  // changes: the last answer is kept, under the extension exactly as it was asked for.
  struct Last {
    char extension[16];
    // Size 0 matches no query, since those shorter than two bytes have already returned.
    std::size_t size = 0;
    std::string_view type;
  };
  thread_local Last last;
  if (extensionWithDot.size() == last.size &&
      std::memcmp(extensionWithDot.data(), last.extension, last.size) == 0) {
    return last.type;
  }
  std::string key(extensionWithDot);
  toLowerAscii(key);
  const MimeTable& table = processTable();
  auto it = table.find(key);
  const std::string_view type =
      it == table.end() ? std::string_view{} : std::string_view(it->second);
  // Unknown extensions are remembered too, with an empty type. One longer than the buffer goes to
  // the table each time.
  if (extensionWithDot.size() <= sizeof last.extension) {
    std::memcpy(last.extension, extensionWithDot.data(), extensionWithDot.size());
    last.size = extensionWithDot.size();
    last.type = type;
  }
  return type;
}

bool readMimeTypesFile(const std::string& path, MimeTable& table) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    rest = rest.substr(0, rest.find('#'));
    std::string type;
    bool haveType = false;
    while (!rest.empty()) {
      while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && !isSpace(rest[end])) ++end;
      // Only trailing blanks were left.
      if (end == 0) break;
      std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      if (!haveType) {
        if (word.find('/') == std::string_view::npos) break;  // not a media type: skip the line
        type.assign(word);
        haveType = true;
        if (type.starts_with("text/") && type.find(';') == std::string::npos) {
          type.append("; charset=UTF-8");
        }
        continue;
      }
      std::string key = ".";
      key.append(word);
      toLowerAscii(key);
      table.emplace(std::move(key), type);
    }
  }
  return true;
}

}  // namespace vorna::net

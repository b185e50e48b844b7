#pragma once
// Media types by file name extension: a built-in table of the common web types, completed by
// the system's /etc/mime.types (read once, at the first lookup). Built-in entries win.
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorna::net {

// Lower-case extension with its dot (".html") -> media type.
using MimeTable = std::unordered_map<std::string, std::string>;

// The media type for an extension with its leading dot (".css"), compared without regard to
// ASCII case; "" when the extension is unknown or does not start with a dot. Thread-safe; the
// view stays valid for the life of the process.
std::string_view mimeTypeByExtension(std::string_view extensionWithDot);

// The extension of the last path segment of `name`, with its dot: "a/b.tar.gz" gives ".gz",
// "a.d/readme" and "x." give "" and ".", ".profile" gives ".profile".
std::string_view fileExtension(std::string_view name);

// Adds the entries of a mime.types file (lines "type ext1 ext2 ...", '#' comments) to `table`.
// Extensions already present keep their type, so earlier lines and earlier tables win. A text/*
// type without parameters gets "; charset=UTF-8". The file is read line by line; returns false
// when it cannot be opened.
bool readMimeTypesFile(const std::string& path, MimeTable& table);

}  // namespace vorna::net

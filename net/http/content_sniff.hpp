#pragma once
// Content-Type for a response whose handler set none, guessed from the first bytes of the body
// by the WHATWG MIME Sniffing rules for identifying an unknown MIME type (sniff-scriptable set,
// so HTML and XML are recognised), extended with the standard's font table and with RAR 5 and
// WebAssembly signatures. MP3 without an ID3 tag is not recognised; that would take parsing MPEG
// frame headers rather than matching a fixed pattern.
#include <cstddef>
#include <string_view>

namespace vorna::net {

// How many leading bytes of a body the sniffer looks at; callers need buffer no more than this.
inline constexpr std::size_t kSniffLength = 512;

// The media type for a body starting with `data`. Only the first kSniffLength bytes are read.
// Returns a view of a static string, never empty: "application/octet-stream" when nothing
// matches and the bytes look binary, "text/plain; charset=UTF-8" when they look like text
// (including an empty body). Does not allocate; safe to call from any thread.
std::string_view sniffContentType(std::string_view data);

}  // namespace vorna::net

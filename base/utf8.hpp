#pragma once
// UTF-8 validation for text that ends up in files other programs parse (the configuration
// document is JSON, which must be valid UTF-8).
#include <string_view>

namespace vorna {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view text);

}  // namespace vorna

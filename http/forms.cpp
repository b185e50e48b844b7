/*
 * Turns URL-encoded text into form values and back, and gathers the values of a whole request.
 * parseForm drives the work: for methods that carry a form, parseBody reads the body into one
 * string and hands it to parseQueryInto, which then runs again over the raw query and appends to
 * the same FormValues. Pairs are split at '&' and '=' before decodeInto runs, so an escaped
 * separator stays data. Errors travel as plain strings, and the first one is what the caller gets.
 */
#include "http/forms.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "base/text.hpp"
#include "http/media_type.hpp"

namespace vorna::net {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Decodes `text` into `out`. Returns the offset of a bad '%', or npos when all is well.
std::size_t decodeInto(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Two bytes must follow the '%'. For "%4" i is 0 and the size 2, so 0 + 2 >= 2 reports
      // offset 0; "%41" has size 3 and passes.
      if (i + 2 >= text.size()) return i;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return i;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  return std::string_view::npos;
}

// `at` is the offset decodeInto returned. substr clips at the end, so a cut-off escape is quoted
// with the one or two bytes it has.
std::string escapeError(std::string_view text, std::size_t at) {
  std::string error = "invalid URL escape \"";
  error.append(text.substr(at, 3));
  error.push_back('"');
  return error;
}

// Reads until the end of the body or until `limit` bytes are held.
Awaitable<std::error_code> readAtMost(BodyReader& body, std::size_t limit, std::string& out) {
  std::array<char, kReadChunk> chunk;
  while (out.size() < limit) {
    // Asking for no more than the room left keeps `out` from growing past `limit`.
    std::size_t want = std::min(chunk.size(), limit - out.size());
    std::error_code ec;
    std::size_t n = co_await body.read(std::span<char>(chunk.data(), want), ec);
    if (ec) co_return ec;
    if (n == 0) break;
    out.append(chunk.data(), n);
  }
  co_return std::error_code{};
}

// Parses a URL-encoded body into `values`; returns the first error or "".
Awaitable<std::string> parseBody(Request& request, std::int64_t maxBodyBytes, FormValues& values) {
  std::string_view contentType = request.headers.get("Content-Type");
  if (contentType.empty()) contentType = "application/octet-stream";
  std::string error;
  std::optional<MediaType> media = parseMediaType(contentType, &error);
  if (!media) co_return error;
  if (media->type != "application/x-www-form-urlencoded" || request.body == nullptr) {
    co_return std::string();
  }
  // One byte past the limit is enough to tell that the body is too large.
  std::uint64_t max = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBodyBytes, 0));
  std::string text;
  if (request.contentLength >= 0 && static_cast<std::uint64_t>(request.contentLength) <= max) {
    // The length is the client's word: size for it, but only up to a modest amount.
    text.reserve(static_cast<std::size_t>(std::min<std::int64_t>(request.contentLength, 1 << 20)));
  }
  // With a limit of 10, up to 11 bytes are read: 10 pass the size check below and 11 fail it.
  // Since max came from a signed value, max + 1 cannot wrap.
  std::error_code ec = co_await readAtMost(*request.body, static_cast<std::size_t>(max + 1), text);
  if (ec) co_return ec.message();
  if (text.size() > max) co_return std::string("http: POST too large");
  if (auto bad = parseQueryInto(text, values)) co_return std::move(*bad);
  co_return std::string();
}

}  // namespace

// The view points into `values`, so it must not outlive that entry or a change to it.
std::string_view firstValue(const FormValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

std::optional<std::string> formUrlDecode(std::string_view text) {
  std::string out;
  if (decodeInto(text, out) != std::string_view::npos) return std::nullopt;
  return out;
}

std::string formUrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Where char is signed, byte 0xE9 would be negative and so would the shifted index; as
      // unsigned it gives the digits E and 9.
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> parseQueryInto(std::string_view text, FormValues& out) {
  std::optional<std::string> firstError;
  auto note = [&](std::string error) {
    if (!firstError) firstError = std::move(error);
  };
  std::string key;
  std::string value;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Tested on the raw piece: a literal ';' drops the pair, while "%3B" passes and decodes to
    // ';'.
    if (piece.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    std::size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    // Only the first '=' splits: "a=b=c" gives key a and value "b=c", and a bare "a" gives an
    // empty value.
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (std::size_t bad = decodeInto(rawKey, key); bad != std::string_view::npos) {
      note(escapeError(rawKey, bad));
      continue;
    }
    if (std::size_t bad = decodeInto(rawValue, value); bad != std::string_view::npos) {
      note(escapeError(rawValue, bad));
      continue;
    }
    auto it = out.find(key);
    if (it == out.end()) it = out.emplace(key, std::vector<std::string>{}).first;
    // `value` can be moved from because decodeInto clears it before its next use.
    it->second.push_back(std::move(value));
  }
  return firstError;
}

// `request` is used by reference across suspensions, so the caller must keep it alive until the
// result is ready.
Awaitable<FormResult> parseForm(Request& request, std::int64_t maxBodyBytes) {
  FormResult result;
  const std::string& method = request.method;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    result.error = co_await parseBody(request, maxBodyBytes, result.values);
  }
  // The query is parsed even after a body error, like any other piece after a bad one.
  if (auto bad = parseQueryInto(request.rawQuery, result.values); bad && result.error.empty()) {
    result.error = std::move(*bad);
  }
  co_return result;
}

}  // namespace vorna::net

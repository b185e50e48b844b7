// Feeds the multipart parser whole, cut in two and a byte at a time, and stops on any
// difference between the three results or on the parser holding more than its bound. Also runs
// the header-value and query parsers over slices of the same input.
//
// Input: byte 0 picks the cut, byte 1 the budget and boundary, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/forms.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"

namespace {

using vorna::net::MultipartForm;
using vorna::net::MultipartParser;
using vorna::net::MultipartStatus;

constexpr std::string_view kBoundaries[] = {"XyZ", "-", "a b", "==x=="};

struct Outcome {
  MultipartStatus status;
  std::string error;
  std::string form;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const MultipartForm& form) {
  std::string out;
  for (const auto& [name, values] : form.values) {
    for (const auto& value : values) out += "v" + name + "\x01" + value + "\x02";
  }
  for (const auto& [name, files] : form.files) {
    for (const auto& file : files) {
      out += "f" + name + "\x01" + file.filename + "\x01";
      for (const auto& [field, value] : file.header) out += field + "\x03" + value + "\x03";
      out += file.content + "\x02";
    }
  }
  return out;
}

// Feeds `body` in pieces of `piece` bytes after a first piece of `first` bytes.
Outcome run(std::string_view body, std::string_view boundary, std::int64_t budget,
            std::size_t first, std::size_t piece) {
  MultipartParser parser(boundary, budget);
  // What the parser may hold back: a partial delimiter with its padding, or a partial header
  // line, which the budget caps.
  const std::size_t bound =
      boundary.size() + 300 + static_cast<std::size_t>(budget > 0 ? budget : 0);
  std::size_t at = 0;
  std::size_t n = first;
  while (at < body.size()) {
    n = std::min(n, body.size() - at);
    parser.feed(body.substr(at, n));
    at += n;
    n = piece;
    if (budget != 0 && parser.bufferedBytes() > bound) std::abort();
  }
  parser.finish();
  if ((parser.status() == MultipartStatus::Failed) == parser.error().empty()) std::abort();
  return {parser.status(), parser.error(), describe(parser.take())};
}

void checkMultipart(std::string_view body, std::uint8_t cutByte, std::uint8_t setup) {
  std::string_view boundary = kBoundaries[setup & 3];
  // Small budgets so the limits are reached, plus unlimited (0) and negative ones.
  std::int64_t budget = static_cast<std::int64_t>(setup >> 2) * 32 - 64;
  std::size_t cut = body.size() * cutByte / 255;

  Outcome whole = run(body, boundary, budget, body.size(), body.size());
  Outcome split = run(body, boundary, budget, cut, body.size());
  if (!(whole == split)) std::abort();
  if (body.size() <= 2048) {
    Outcome bytewise = run(body, boundary, budget, 1, 1);
    if (!(whole == bytewise)) std::abort();
  }
}

void checkHeaderValues(std::string_view text) {
  std::string error;
  if (auto media = vorna::net::parseMediaType(text, &error)) {
    if (media->type.find('/') == std::string::npos) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  (void)vorna::net::parseDisposition(text);
}

void checkQuery(std::string_view text) {
  vorna::net::FormValues values;
  (void)vorna::net::parseQueryInto(text, values);
  std::string encoded = vorna::net::formUrlEncode(text);
  auto decoded = vorna::net::formUrlDecode(encoded);
  if (!decoded || *decoded != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  checkMultipart(body, data[0], data[1]);

  // Header values and queries are short: use the first line and a slice from the cut.
  std::string_view line = body.substr(0, body.find('\n'));
  checkHeaderValues(line.substr(0, 512));
  checkQuery(body.substr(body.size() * data[0] / 255).substr(0, 512));
  return 0;
}

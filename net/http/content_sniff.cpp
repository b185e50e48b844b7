#include "net/http/content_sniff.hpp"

#include <array>
#include <cstdint>

namespace vorna::net {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=UTF-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// A byte pattern as the MIME Sniffing tables give it. In `mask`, 0xFF marks a byte that must
// equal the pattern and 0x00 one that may hold anything; an empty mask means all 0xFF.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {pattern, {}, type};
}

// Every signature matched at offset 0, in the order the rules try them: PDF and PostScript,
// byte-order marks, images, then the fixed audio/video patterns. MP4 and WebM need their own
// parsers and come right after this table; fonts and archives follow those.
constexpr std::array kLeadingSignatures = {
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // The byte-order rows are four bytes long with the last two (or one) ignored, so a body
    // shorter than four bytes does not match them and falls through to the text check.
    Signature{"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kTextPlain},

    exact("\0\0\1\0"sv, "image/x-icon"),
    exact("\0\0\2\0"sv, "image/x-icon"),  // cursor
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    Signature{"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"},
    exact("\x89PNG\r\n\x1A\n", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),

    Signature{"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\6"sv, "audio/midi"),
    Signature{"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr std::array kTrailingSignatures = {
    exact("\0\1\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\3\4"sv, "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),      // RAR 4
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),  // RAR 5
    exact("\0asm"sv, "application/wasm"),
};

// Tags that make a body HTML when one opens it (after whitespace), any letter case, followed by
// a tag-terminating byte.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Control bytes other than the whitespace ones and ESC (used by terminal escapes in text).
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto m = sig.mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(sig.mask[i]);
    if ((static_cast<std::uint8_t>(data[i]) & m) != static_cast<std::uint8_t>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
std::string_view firstMatch(std::string_view data, const std::array<Signature, N>& table) {
  for (const auto& sig : table) {
    if (matches(data, sig)) return sig.type;
  }
  return {};
}

// `tag` (upper case) in any letter case, then a space or '>'. Clearing bit 5 folds only the
// ASCII letters onto upper case, so it is applied to letter positions alone.
bool opensWithTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    auto t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

std::uint32_t readBigEndian32(std::string_view data) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO BMFF "ftyp" box that fits in the data and names an "mp4*" brand, either as the major
// brand or among the compatible brands after the minor version.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = readBigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // boxSize <= size and both it and `at` are multiples of 4, so at + 3 <= size.
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Length of the EBML variable-size integer whose first byte is `first`: one more than its
// count of leading zero bits, at most 8.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML header (1A 45 DF A3) whose DocType element (ID 42 82), found within the first 38
// bytes, holds "webm" after optional NUL padding. Matroska files carry another DocType.
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
    if (data[iter] != '\x42' || data[iter + 1] != '\x82') continue;
    iter += 2;
    if (iter >= data.size()) return false;
    iter += vintLength(static_cast<unsigned char>(data[iter]));
    if (iter >= data.size() - 4) return false;
    std::size_t value = iter;
    while (value < data.size() && data[value] == '\0') ++value;
    if (data.substr(value, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  std::size_t start = 0;
  while (start < data.size() && isWhitespace(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view afterSpace = data.substr(start);
  for (std::string_view tag : kHtmlTags) {
    if (opensWithTag(afterSpace, tag)) return "text/html; charset=UTF-8";
  }
  if (afterSpace.starts_with("<?xml")) return "text/xml; charset=UTF-8";

  if (auto type = firstMatch(data, kLeadingSignatures); !type.empty()) return type;
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (auto type = firstMatch(data, kTrailingSignatures); !type.empty()) return type;

  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return kOctetStream;
  }
  return kTextPlain;
}

}  // namespace vorna::net

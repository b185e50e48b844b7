#include "net/http/content_sniff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vorna::net {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=UTF-8";
constexpr std::string_view kText = "text/plain; charset=UTF-8";
constexpr std::string_view kBinary = "application/octet-stream";

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// An EBML header as a WebM or Matroska file starts with: EBMLVersion, EBMLReadVersion,
// EBMLMaxIDLength and EBMLMaxSizeLength, then `docType` as the DocType element, whose ID is
// 42 82 and whose one-byte size (0x80 | length) marks a one-byte vint.
std::string ebmlHeader(std::string_view docType, int extraElements = 0) {
  std::string out = "\x1A\x45\xDF\xA3\x9F"s;
  out += repeat("\x42\x86\x81\x01", 4 + extraElements);
  out += "\x42\x82"s;
  out += static_cast<char>(0x80 | docType.size());
  out += docType;
  out += "\x42\x87\x81\x04\x42\x85\x81\x02"s;
  return out;
}

// An ISO BMFF "ftyp" box declaring `size` bytes (big-endian), then its brand fields.
std::string ftypBox(std::uint32_t size, std::string_view brands) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift & 0xFF);
  out += "ftyp";
  out += brands;
  return out;
}

struct SniffCase {
  const char* name;
  std::string data;
  std::string_view expected;
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, FindsType) { EXPECT_EQ(sniffContentType(GetParam().data), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Families, SniffTest,
    testing::Values(
        // Markup, found after leading whitespace.
        SniffCase{"HtmlAfterWhitespace", " \t\r\n\x0C<HTML>", kHtml},
        SniffCase{"HtmlWinsOverBinaryBytesLater", "<html>\0\0"s, kHtml},
        SniffCase{"VerticalTabIsNotSkipped", "\x0B<html>", kBinary},
        SniffCase{"ByteOrderMarkIsNotSkipped", "\xEF\xBB\xBF<html>", kText},
        SniffCase{"TagWithoutTerminator", "<HTMLX>", kText},
        SniffCase{"TagAtEndOfData", "<html", kText},
        SniffCase{"CommentNeedsTerminator", "<!---->", kText},
        SniffCase{"Xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=UTF-8"},
        SniffCase{"XmlAfterWhitespace", "\r\n<?xml", "text/xml; charset=UTF-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", kText},
        SniffCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
        SniffCase{"PdfOnlyAtStart", " %PDF-1.7", kText},
        SniffCase{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},

        // Byte-order marks; the UTF-16 ones win over the NULs that follow them.
        SniffCase{"Utf16BigEndian", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LittleEndian", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8", "\xEF\xBB\xBFhello", kText},
        SniffCase{"ByteOrderMarkRowNeedsFourBytes", "\xFF\xFE", kText},

        // Images.
        SniffCase{"Icon", "\0\0\1\0\1\0"s, "image/x-icon"},
        SniffCase{"Cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
        SniffCase{"Bmp", "BM\x36\x04\0\0"s, "image/bmp"},
        SniffCase{"Gif87", "GIF87a\x01\0"s, "image/gif"},
        SniffCase{"Gif89", "GIF89a\x01\0"s, "image/gif"},
        SniffCase{"GifUnknownVersion", "GIF88a", kText},
        SniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},

        // Audio and video.
        SniffCase{"Aiff", "FORM\0\0\0\0AIFFCOMM"s, "audio/aiff"},
        SniffCase{"Mp3WithId3", "ID3\x04\0\0"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\0\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        SniffCase{"Avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
        SniffCase{"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"Mp4MajorBrand", ftypBox(20, "mp42\0\0\0\0isom"s), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", ftypBox(24, "isom\0\0\2\0isommp41"s), "video/mp4"},
        // Bytes 12..15 hold the major brand's version, not a brand.
        SniffCase{"Mp4MinorVersionIsNotABrand", ftypBox(16, "isommp41"), kBinary},
        SniffCase{"Mp4BoxLongerThanData", ftypBox(24, "mp42\0\0\0\0"s), kBinary},
        SniffCase{"Mp4BoxSizeNotMultipleOfFour", ftypBox(19, "mp42\0\0\0\0isom"s), kBinary},
        SniffCase{"WebM", ebmlHeader("webm"), "video/webm"},
        SniffCase{"WebMPaddedDocType", ebmlHeader("\0\0webm"s), "video/webm"},
        SniffCase{"Matroska", ebmlHeader("matroska"), kBinary},
        // The DocType is only looked for in the first 38 bytes.
        SniffCase{"WebMDocTypeTooLate", ebmlHeader("webm", 5), kBinary},

        // Fonts.
        SniffCase{"TrueType", "\0\1\0\0\0\x10\0\x80"s, "font/ttf"},
        SniffCase{"OpenType", "OTTO\0\x0B\0\x80"s, "font/otf"},
        SniffCase{"FontCollection", "ttcf\0\1\0\0"s, "font/collection"},
        SniffCase{"Woff", "wOFF\0\1\0\0"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\0\1\0\0"s, "font/woff2"},

        // Archives.
        SniffCase{"Gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\3\4\x14\0"s, "application/zip"},
        SniffCase{"Rar4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\1\0\0\0"s, "application/wasm"},

        // Text or binary.
        SniffCase{"Empty", "", kText},  // an empty body is served as text
        SniffCase{"WhitespaceOnly", " \t\r\n", kText},
        SniffCase{"PlainText", "Hello, world!\n", kText},
        SniffCase{"Utf8WithoutByteOrderMark", "caf\xC3\xA9 \xE2\x82\xAC", kText},
        SniffCase{"TerminalEscapes", "\x1B[1mbold\x1B[0m", kText},
        SniffCase{"Nul", "abc\0def"s, kBinary},
        // Only the first 512 bytes count, for the binary-byte check and for signatures alike.
        SniffCase{"BinaryByteAt511", std::string(511, 'a') + '\x01', kBinary},
        SniffCase{"BinaryByteAt512", std::string(512, 'a') + '\x01', kText},
        SniffCase{"Mp4BoxEndsPastTheWindow", ftypBox(516, "mp42" + std::string(600, 'a')),
                  kBinary}),
    [](const testing::TestParamInfo<SniffCase>& p) { return std::string(p.param.name); });

// Every markup tag in any letter case, and only when a space or '>' ends it.
TEST(SniffHtmlTest, RecognisesEachTagOnlyWithATerminator) {
  const std::vector<std::string> tags = {
      "<!DOCTYPE HTML", "<html", "<HEAD",  "<Script", "<iframe", "<h1",   "<DIV", "<font",
      "<table",         "<a",    "<STYLE", "<title",  "<B",      "<body", "<br",  "<P",
      "<!--",
  };
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(sniffContentType(tag + ">"), kHtml);
    EXPECT_EQ(sniffContentType(tag + " class=x>"), kHtml);
    EXPECT_EQ(sniffContentType(tag + "x>"), kText);
    EXPECT_EQ(sniffContentType(tag + "\t>"), kText);
  }
  EXPECT_EQ(sniffContentType("<!doctype html>"), kHtml);
  EXPECT_EQ(sniffContentType("<!DOCTYPE\tHTML>"), kText);  // the inner space is literal
}

// Which bytes make otherwise plain data binary: controls except TAB, LF, FF, CR and ESC.
TEST(SniffBinaryTest, ClassifiesControlBytes) {
  struct Case {
    unsigned char byte;
    bool binary;
  };
  const std::vector<Case> cases = {
      {0x00, true},  {0x08, true},  {0x09, false}, {0x0A, false}, {0x0B, true},
      {0x0C, false}, {0x0D, false}, {0x0E, true},  {0x1A, true},  {0x1B, false},
      {0x1C, true},  {0x1F, true},  {0x20, false}, {0x7F, false}, {0xFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    std::string data = "text";
    data += static_cast<char>(c.byte);
    EXPECT_EQ(sniffContentType(data), c.binary ? kBinary : kText);
  }
}

}  // namespace
}  // namespace vorna::net

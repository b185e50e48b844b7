// The PROXY protocol header parser: good and bad headers of both versions, each fed whole, one
// byte at a time and in two pieces at every split, with the bytes after the header left alone.
#include "net/runtime/proxy_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorna::net {
namespace {

using Status = ProxyHeaderParser::Status;

// A version 2 header: signature, version and command, family and transport, length, body.
std::string v2(std::uint8_t versionAndCommand, std::uint8_t familyAndTransport,
               const std::string& body) {
  // The length 12 is given because the signature holds a NUL as its fifth byte; built from the
  // bare literal, the string would end after the first four bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header.push_back(static_cast<char>(versionAndCommand));
  header.push_back(static_cast<char>(familyAndTransport));
  // The length goes out high byte first and counts only the body: 12 bytes of kTcp4Block become
  // 0x00 0x0c, and a body of 527 bytes becomes 0x02 0x0f. Two bytes hold it, so a body must stay
  // under 65536 bytes.
  header.push_back(static_cast<char>(body.size() >> 8));
  header.push_back(static_cast<char>(body.size() & 0xff));
  return header + body;
}

// Takes ints so that values above 127, such as 0xdc, can stand in a braced list without a
// narrowing error where char is signed.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// TCP over IPv4: 192.0.2.7:56324 to 198.51.100.1:443.
const std::string kTcp4Block = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xdc, 0x04, 0x01, 0xbb});
// TCP over IPv6: [2001:db8::7]:4242 to [2001:db8::1]:443.
const std::string kTcp6Block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // source
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // destination
           0x10, 0x92, 0x01, 0xbb});

// What one run of the parser came to. An empty client stands both for a complete header that
// carries no address and for a header that was refused; status tells the two apart.
struct Outcome {
  Status status = Status::NeedMore;
  std::size_t used = 0;  // bytes taken from the input
  std::string client;    // "" when the header names none
  std::string error;
};

// Feeds `input` in pieces: the first piece ends at `split`, the rest one byte at a time when
// `bytewise`, else in one piece. While the header is incomplete every byte must be taken.
Outcome feedInPieces(std::string_view input, std::size_t split, bool bytewise) {
  ProxyHeaderParser parser;
  Outcome out;
  std::size_t at = 0;
  while (at < input.size() && parser.status() == Status::NeedMore) {
    // With 10 bytes and a split of 4 the pieces are 4 and 6 bytes, or 4 and then six single bytes
    // when bytewise.
    std::size_t piece = at == 0 ? split : bytewise ? 1 : input.size() - at;
    // The inner min keeps a piece within the input, the outer max makes it at least one byte: a
    // split of 0 would otherwise feed nothing and the loop would not advance.
    piece = std::max<std::size_t>(1, std::min(piece, input.size() - at));
    std::size_t taken = parser.feed(input.substr(at, piece));
    if (parser.status() == Status::NeedMore) {
      EXPECT_EQ(taken, piece) << "at " << at;
    }
    // The piece that finishes the header may reach past its end, so fewer bytes than offered may
    // be taken there. That makes `at` the length of the header once the status is Complete.
    EXPECT_LE(taken, piece);
    at += taken;
  }
  out.status = parser.status();
  out.used = at;
  out.error = parser.error();
  // LOCAL, UNKNOWN and unsupported families complete without an address, so the client is
  // formatted only when one was carried.
  if (out.status == Status::Complete && parser.client().carried) {
    out.client = formatProxiedClient(parser.client());
  }
  // Holds only after the parser has reached Complete or Invalid, so callers pass inputs that
  // settle it; an input that stops inside a header would still be waiting for bytes here.
  EXPECT_EQ(parser.feed("more"), 0u) << "nothing is taken after the end";
  return out;
}

// Every way of splitting `input` gives the same outcome as feeding it whole.
Outcome feedEveryWay(std::string_view input) {
  // A first piece as long as the input makes this the reference run that the others are measured
  // against.
  const Outcome whole = feedInPieces(input, input.size(), false);
  for (bool bytewise : {false, true}) {
    // A split of 1 with bytewise set feeds single bytes from start to end. An input of 61 bytes,
    // the first good case with its trailing line, makes 1 + 2 * 60 = 121 runs.
    for (std::size_t split = 1; split < input.size(); ++split) {
      const Outcome split_ = feedInPieces(input, split, bytewise);
      EXPECT_EQ(split_.status, whole.status) << "split at " << split;
      EXPECT_EQ(split_.client, whole.client) << "split at " << split;
      // How many bytes are taken before a refusal may depend on the pieces, so the count is
      // compared for complete headers alone.
      if (whole.status == Status::Complete) {
        EXPECT_EQ(split_.used, whole.used);
      }
    }
  }
  return whole;
}

// The header is stored without the bytes that follow it, so its size is also the number of bytes
// the parser should take.
struct GoodCase {
  const char* name;
  std::string header;
  std::string client;  // "" keeps the connection's own address
};

// Covers what the client text looks like as well as what is accepted: IPv6 is written in lower
// case and in brackets, and an IPv4 address mapped into IPv6 comes back as plain IPv4. Headers
// that are valid but name no TCP client, such as UDP or UNIX ones, still complete, and their block
// is skipped by its length.
TEST(ProxyHeader, ValidHeadersNameTheClientAndLeaveWhatFollows) {
  // The longest text an address takes in plain hex groups, 39 characters. With it a TCP6 line has
  // 11 + 39 + 1 + 39 + 12 + 2 = 104 bytes, and an UNKNOWN line, three letters longer, has 107.
  const std::string maxV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const GoodCase cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n", "192.0.2.7:56324"},
      {"v1 TCP4 port bounds", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "0.0.0.0:0"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4242 443\r\n", "[2001:db8::7]:4242"},
      {"v1 TCP6 upper case", "PROXY TCP6 2001:DB8::A 2001:db8::1 1 2\r\n", "[2001:db8::a]:1"},
      {"v1 TCP6 mapped IPv4", "PROXY TCP6 ::ffff:192.0.2.9 ::1 80 80\r\n", "192.0.2.9:80"},
      {"v1 TCP6 longest line (104)", "PROXY TCP6 " + maxV6 + " " + maxV6 + " 65535 65535\r\n",
       "[" + maxV6 + "]:65535"},
      {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN longest line (107)", "PROXY UNKNOWN " + maxV6 + " " + maxV6 + " 65535 65535\r\n",
       ""},
      {"v2 TCP4", v2(0x21, 0x11, kTcp4Block), "192.0.2.7:56324"},
      {"v2 TCP6", v2(0x21, 0x21, kTcp6Block), "[2001:db8::7]:4242"},
      {"v2 TCP6 mapped IPv4",
       v2(0x21, 0x21,
          bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5}) +
              std::string(16, '\0') + bytes({0x00, 0x50, 0x00, 0x50})),
       "203.0.113.5:80"},
      {"v2 TCP4 with TLVs",
       v2(0x21, 0x11, kTcp4Block + bytes({0x01, 0, 2}) + "h2" + bytes({0x04, 0, 0})),
       "192.0.2.7:56324"},
      {"v2 LOCAL", v2(0x20, 0x00, ""), ""},
      {"v2 LOCAL with a block to skip", v2(0x20, 0x11, kTcp4Block), ""},
      {"v2 PROXY unspecified", v2(0x21, 0x00, "any bytes"), ""},
      {"v2 UDP over IPv4", v2(0x21, 0x12, kTcp4Block), ""},
      {"v2 UNIX stream", v2(0x21, 0x31, std::string(216, 'u')), ""},
  };
  // Follows each header in the same input, so a parser that read on past its own header would show
  // up in `used`.
  const std::string after = "GET / HTTP/1.1\r\n";
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = feedEveryWay(c.header + after);
    EXPECT_EQ(out.status, Status::Complete);
    EXPECT_EQ(out.used, c.header.size());
    EXPECT_EQ(out.client, c.client);
  }
}

TEST(ProxyHeader, EveryPrefixOfAValidHeaderWaitsForMore) {
  for (const std::string& header : {std::string("PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n"),
                                    v2(0x21, 0x11, kTcp4Block)}) {
    // Stops one byte short of the whole header. The longest version 1 prefix thus ends in CR and
    // must still wait for its LF; version 2 prefixes stop within the signature, the length and the
    // address block.
    for (std::size_t n = 1; n < header.size(); ++n) {
      ProxyHeaderParser parser;
      EXPECT_EQ(parser.feed(std::string_view(header).substr(0, n)), n);
      EXPECT_EQ(parser.status(), Status::NeedMore) << n;
    }
  }
}

struct BadCase {
  const char* name;
  std::string bytes;
};

// Nothing is added after these inputs, so the parser has to refuse each by its last byte at the
// latest, rather than go on waiting.
TEST(ProxyHeader, MalformedOrOverlongHeadersAreRefused) {
  // The TLV is well formed, with a length of 0x0200 that matches its 512 bytes, so the total of
  // 543 bytes is the only ground for refusing it.
  std::string tooLongV2 =
      v2(0x21, 0x11,
         kTcp4Block + bytes({0x04, 0x02, 0x00}) + std::string(0x200, 'p'));  // 16 + 527 bytes
  // Each row breaks one rule where it can. In "CRLF as bytes 107 and 108" the text is 14 + 92 =
  // 106 bytes, so the line is a single byte over the limit. The blocks cut short have a length
  // field that agrees with their body, which leaves the address size, 12 bytes for IPv4 and 36 for
  // IPv6, as what is violated.
  const BadCase cases[] = {
      {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"TLS ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01})},
      {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 56324 443\r\n"},
      {"no space after PROXY", "PROXYTCP4 192.0.2.7 198.51.100.1 56324 443\r\n"},
      {"two spaces", "PROXY  TCP4 192.0.2.7 198.51.100.1 56324 443\r\n"},
      {"unknown protocol", "PROXY TCP5 192.0.2.7 198.51.100.1 56324 443\r\n"},
      {"UNKNOWN run on", "PROXY UNKNOWNX\r\n"},
      {"nothing after PROXY", "PROXY \r\n"},
      {"LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\n"},
      {"CR alone", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\rGET"},
      {"trailing space", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443 \r\n"},
      {"missing port", "PROXY TCP4 192.0.2.7 198.51.100.1 56324\r\n"},
      {"IPv4 heading zero", "PROXY TCP4 192.0.2.07 198.51.100.1 56324 443\r\n"},
      {"IPv4 octet over 255", "PROXY TCP4 192.0.2.256 198.51.100.1 56324 443\r\n"},
      {"IPv4 three parts", "PROXY TCP4 192.0.2 198.51.100.1 56324 443\r\n"},
      {"IPv4 bad destination", "PROXY TCP4 192.0.2.7 198.51.100. 56324 443\r\n"},
      {"IPv6 under TCP4", "PROXY TCP4 2001:db8::7 198.51.100.1 56324 443\r\n"},
      {"IPv4 under TCP6", "PROXY TCP6 192.0.2.7 2001:db8::1 56324 443\r\n"},
      {"IPv6 with zone", "PROXY TCP6 fe80::1%eth0 2001:db8::1 56324 443\r\n"},
      {"port over 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 443\r\n"},
      {"port heading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 0443\r\n"},
      {"port with sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +5632 443\r\n"},
      {"no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(120, 'a') + "\r\n"},
      {"CRLF as bytes 107 and 108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"},
      {"v2 signature off", v2(0x21, 0x11, kTcp4Block).replace(6, 1, "X")},
      {"v2 version 1", v2(0x11, 0x11, kTcp4Block)},
      {"v2 version 3", v2(0x31, 0x11, kTcp4Block)},
      {"v2 command 2", v2(0x22, 0x11, kTcp4Block)},
      {"v2 family 4", v2(0x21, 0x41, kTcp4Block)},
      {"v2 transport 3", v2(0x21, 0x13, kTcp4Block)},
      {"v2 family without transport", v2(0x21, 0x10, kTcp4Block)},
      {"v2 IPv4 block cut short", v2(0x21, 0x11, kTcp4Block.substr(0, 8))},
      {"v2 IPv6 block cut short", v2(0x21, 0x21, kTcp4Block)},
      {"v2 TLV cut in its head", v2(0x21, 0x11, kTcp4Block + bytes({0x04, 0x00}))},
      {"v2 TLV longer than the header",
       v2(0x21, 0x11, kTcp4Block + bytes({0x04, 0x00, 0x05}) + "abc")},
      {"v2 longer than 536 bytes", tooLongV2},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = feedEveryWay(c.bytes);
    EXPECT_EQ(out.status, Status::Invalid);
    EXPECT_FALSE(out.error.empty());  // logged with the refusal
  }
}

}  // namespace
}  // namespace vorna::net

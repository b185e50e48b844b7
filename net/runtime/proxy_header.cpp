#include "net/runtime/proxy_header.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vorna::net {
namespace {

constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;

// Version 2 command (low nibble of the 13th byte).
constexpr std::uint8_t kCommandLocal = 0x0;
constexpr std::uint8_t kCommandProxy = 0x1;

// Version 2 family and transport byte: TCP over IPv4 and IPv6 carry a client; the other
// combinations the document defines keep the connection's own address.
constexpr std::uint8_t kTcp4 = 0x11;
constexpr std::uint8_t kTcp6 = 0x21;

// The address block length of a family and transport byte; -1 when the byte is not defined.
int addressBlockBytes(std::uint8_t familyAndTransport) {
  switch (familyAndTransport) {
    case 0x00:  // unspecified
      return 0;
    case 0x11:  // TCP over IPv4
    case 0x12:  // UDP over IPv4
      return 12;
    case 0x21:  // TCP over IPv6
    case 0x22:  // UDP over IPv6
      return 36;
    case 0x31:  // UNIX stream
    case 0x32:  // UNIX datagram
      return 216;
    default:
      return -1;
  }
}

std::uint16_t bigEndian16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[0]) << 8) |
                                    static_cast<std::uint8_t>(p[1]));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `maxDigits` digits, without heading zeroes, up to `max`.
bool parseDecimal(std::string_view text, std::size_t maxDigits, unsigned max, unsigned& value) {
  if (text.empty() || text.size() > maxDigits) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

// Four numbers 0..255 joined by single dots, without heading zeroes.
bool parseIpv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    unsigned value = 0;
    if (!parseDecimal(text.substr(0, dot), 3, 255, value)) return false;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return true;
}

// The textual IPv6 form inet_pton reads: hexadecimal groups, one "::" at most, and an IPv4
// tail as balancers write mapped addresses ("::ffff:192.0.2.1").
bool parseIpv6(std::string_view text, std::uint8_t* out) {
  char terminated[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof terminated) return false;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  return ::inet_pton(AF_INET6, terminated, out) == 1;
}

bool parseAddress(std::string_view text, bool v6, std::uint8_t* out) {
  return v6 ? parseIpv6(text, out) : parseIpv4(text, out);
}

}  // namespace

std::string formatProxiedClient(const ProxiedClient& client) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const std::uint8_t* v4 = nullptr;
  if (!client.v6) {
    v4 = client.address.data();
  } else if (std::memcmp(client.address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    v4 = client.address.data() + 12;
  }
  char text[INET6_ADDRSTRLEN];
  std::string out;
  if (v4 != nullptr) {
    ::inet_ntop(AF_INET, v4, text, sizeof text);
    out.append(text);
  } else {
    ::inet_ntop(AF_INET6, client.address.data(), text, sizeof text);
    out.append("[").append(text).append("]");
  }
  out.append(":").append(std::to_string(client.port));
  return out;
}

std::size_t ProxyHeaderParser::feed(std::string_view bytes) {
  if (status_ != Status::NeedMore || bytes.empty()) return 0;
  if (version_ == Version::Unknown) {
    // The first byte tells the formats apart: "P" of "PROXY", or the CR opening version 2.
    if (bytes.front() == kV1Signature.front()) {
      version_ = Version::V1;
    } else if (bytes.front() == kV2Signature.front()) {
      version_ = Version::V2;
    } else {
      fail("not a PROXY protocol header");
      return 1;
    }
  }
  return version_ == Version::V1 ? feedV1(bytes) : feedV2(bytes);
}

void ProxyHeaderParser::fail(std::string_view why) {
  status_ = Status::Invalid;
  error_ = why;
}

bool ProxyHeaderParser::signatureSoFar(std::string_view signature) const {
  std::size_t n = std::min(size_, signature.size());
  return std::string_view(buffer_.data(), n) == signature.substr(0, n);
}

// The line is looked at byte by byte for its CRLF, which must come within 107 bytes; a CR or
// LF alone ends it as invalid.
std::size_t ProxyHeaderParser::feedV1(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && size_ < kMaxProxyV1Bytes) {
    const char c = bytes[used++];
    buffer_[size_++] = c;
    const bool afterCr = size_ >= 2 && buffer_[size_ - 2] == '\r';
    if (c == '\n') {
      if (!afterCr) {
        fail("line feed without carriage return");
      } else if (size_ < kV1Signature.size() + 2) {
        fail("not a PROXY protocol header");
      } else {
        finishV1(std::string_view(buffer_.data(), size_ - 2));
      }
      return used;
    }
    if (afterCr) {
      fail("carriage return without line feed");
      return used;
    }
    if (size_ <= kV1Signature.size() && !signatureSoFar(kV1Signature)) {
      fail("not a PROXY protocol header");
      return used;
    }
  }
  if (size_ == kMaxProxyV1Bytes) fail("no CRLF within 107 bytes");
  return used;
}

void ProxyHeaderParser::finishV1(std::string_view line) {
  std::string_view rest = line.substr(kV1Signature.size());
  if (rest.starts_with("UNKNOWN")) {
    // Whatever follows "UNKNOWN " on the line is ignored; the connection keeps its address.
    rest.remove_prefix(7);
    if (!rest.empty() && rest.front() != ' ') return fail("unknown protocol");
    status_ = Status::Complete;
    return;
  }
  bool v6;
  if (rest.starts_with("TCP4 ")) {
    v6 = false;
  } else if (rest.starts_with("TCP6 ")) {
    v6 = true;
  } else {
    return fail("unknown protocol");
  }
  rest.remove_prefix(5);

  // Source address, destination address, source port, destination port: one space apart.
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    std::size_t space = rest.find(' ');
    if ((i < 3) == (space == std::string_view::npos)) return fail("wrong number of fields");
    fields[i] = rest.substr(0, space);
    if (i < 3) rest.remove_prefix(space + 1);
  }
  std::array<std::uint8_t, 16> destination{};
  unsigned sourcePort = 0;
  unsigned destinationPort = 0;
  if (!parseAddress(fields[0], v6, client_.address.data()) ||
      !parseAddress(fields[1], v6, destination.data())) {
    return fail("malformed address");
  }
  if (!parseDecimal(fields[2], 5, 65535, sourcePort) ||
      !parseDecimal(fields[3], 5, 65535, destinationPort)) {
    return fail("malformed port");
  }
  client_.carried = true;
  client_.v6 = v6;
  client_.port = static_cast<std::uint16_t>(sourcePort);
  status_ = Status::Complete;
}

// The 16-byte fixed part first, then exactly as many bytes as its length field announces.
std::size_t ProxyHeaderParser::feedV2(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    const std::size_t target = total_ == 0 ? kV2FixedBytes : total_;
    const std::size_t take = std::min(target - size_, bytes.size() - used);
    std::memcpy(buffer_.data() + size_, bytes.data() + used, take);
    size_ += take;
    used += take;
    if (!signatureSoFar(kV2Signature)) {
      fail("not a PROXY protocol header");
      return used;
    }
    if (size_ == kV2FixedBytes && total_ == 0) {
      checkFixedPartV2();
      if (status_ == Status::Invalid) return used;
    }
    if (size_ == total_) {
      finishV2();
      return used;
    }
  }
  return used;
}

void ProxyHeaderParser::checkFixedPartV2() {
  const auto versionAndCommand = static_cast<std::uint8_t>(buffer_[12]);
  const auto familyAndTransport = static_cast<std::uint8_t>(buffer_[13]);
  const std::size_t length = bigEndian16(buffer_.data() + 14);
  if ((versionAndCommand >> 4) != 2) return fail("unsupported version");
  const std::uint8_t command = versionAndCommand & 0x0f;
  if (command != kCommandLocal && command != kCommandProxy) return fail("unknown command");
  if (kV2FixedBytes + length > kMaxProxyV2Bytes) return fail("header longer than 536 bytes");
  // A LOCAL header's family is ignored, whatever it says.
  if (command == kCommandProxy) {
    const int addressBytes = addressBlockBytes(familyAndTransport);
    if (addressBytes < 0) return fail("unknown address family or transport");
    if (length < static_cast<std::size_t>(addressBytes)) return fail("address block cut short");
  }
  total_ = kV2FixedBytes + length;
}

void ProxyHeaderParser::finishV2() {
  const std::uint8_t command = static_cast<std::uint8_t>(buffer_[12]) & 0x0f;
  const auto familyAndTransport = static_cast<std::uint8_t>(buffer_[13]);
  // LOCAL (a balancer's own connection, such as a health check) and the unspecified family
  // carry nothing to read: their bytes are skipped unread.
  if (command == kCommandLocal || familyAndTransport == 0x00) {
    status_ = Status::Complete;
    return;
  }
  // After the addresses come TLVs (type, 2-byte length, value), skipped; they must fill the
  // rest of the header exactly.
  const char* header = buffer_.data();
  std::size_t at = kV2FixedBytes + static_cast<std::size_t>(addressBlockBytes(familyAndTransport));
  while (at < total_) {
    if (total_ - at < 3) return fail("malformed TLV");
    at += 3 + bigEndian16(header + at + 1);
    if (at > total_) return fail("malformed TLV");
  }
  if (familyAndTransport == kTcp4 || familyAndTransport == kTcp6) {
    const bool v6 = familyAndTransport == kTcp6;
    const std::size_t addressBytes = v6 ? 16 : 4;
    client_.carried = true;
    client_.v6 = v6;
    std::memcpy(client_.address.data(), header + kV2FixedBytes, addressBytes);
    client_.port = bigEndian16(header + kV2FixedBytes + 2 * addressBytes);
  }
  status_ = Status::Complete;
}

}  // namespace vorna::net

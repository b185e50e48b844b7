#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer puts before the client's
// bytes, parsed as the bytes arrive, without a socket. The parser never takes a byte beyond
// the header, so what follows it (an HTTP request, a TLS ClientHello) stays with the connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::net {

// Whole-header bounds. A version 1 line is at most 107 bytes with its CRLF; a version 2 header
// is refused above 536 bytes, the smallest segment every TCP host accepts, which the PROXY
// protocol document sizes both formats to fit (addresses plus the TLVs balancers send).
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
inline constexpr std::size_t kMaxProxyV2Bytes = 536;

// The client a header names. `carried` is false for a version 2 LOCAL command, a version 1
// "UNKNOWN" line and the families without a TCP client (unspecified, UDP, UNIX): the
// connection then keeps its own address.
struct ProxiedClient {
  bool carried = false;
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first 4 bytes
  std::uint16_t port = 0;
};

// "ip:port", or "[v6]:port", as the listener writes a peer; IPv4-mapped IPv6 as IPv4.
std::string formatProxiedClient(const ProxiedClient& client);

class ProxyHeaderParser {
 public:
  enum class Status { NeedMore, Complete, Invalid };

  // Takes the next received bytes and returns how many belong to the header. While the header
  // is incomplete that is all of them; the bytes after a complete header are left untaken.
  // Once Complete or Invalid, takes nothing more.
  std::size_t feed(std::string_view bytes);

  Status status() const { return status_; }
  // Header bytes taken so far.
  std::size_t received() const { return size_; }
  // Why the header was refused; empty unless Invalid. A fixed text.
  std::string_view error() const { return error_; }
  // Valid once Complete.
  const ProxiedClient& client() const { return client_; }

 private:
  enum class Version { Unknown, V1, V2 };

  std::size_t feedV1(std::string_view bytes);
  std::size_t feedV2(std::string_view bytes);
  bool signatureSoFar(std::string_view signature) const;
  void checkFixedPartV2();
  void finishV1(std::string_view line);
  void finishV2();
  void fail(std::string_view why);

  Status status_ = Status::NeedMore;
  Version version_ = Version::Unknown;
  std::string_view error_;
  ProxiedClient client_;
  std::size_t size_ = 0;
  std::size_t total_ = 0;  // version 2: whole header length, once its fixed part is here
  std::array<char, kMaxProxyV2Bytes> buffer_;
};

}  // namespace vorna::net

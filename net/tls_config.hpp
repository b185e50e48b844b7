#pragma once
// `tlsConfig`: the one TLS configuration of the HTTPS server. It holds an ordered certificate
// list and a host-name map, and picks each connection's certificate at the handshake (SNI):
// with one certificate, that one; else the lower-cased server name in the map, then the name
// with its first label replaced by "*", then the first certificate whose names cover the
// server name, then the first one. An empty list fails the handshake. ALPN offers "h2" then
// "http/1.1", and the server's cipher preference is used.
//
// Locking: the list and the map are guarded by tablesLock. Change them only with the lock
// held for writing; every handshake takes it for reading while it picks. Loading PEM files
// happens before, without the lock.
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables.hpp"

namespace vorna::net {

// One loaded certificate chain and private key, with its own SSL context.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  SSL_CTX* context() const { return context_; }
  // True when one of the leaf certificate's names covers `host` (wildcards included).
  bool covers(std::string_view host) const;

 private:
  friend class TlsConfig;
  Certificate() = default;
  SSL_CTX* context_ = nullptr;
  X509* leaf_ = nullptr;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

struct CertificateLoad {
  CertificatePtr certificate;  // null on failure
  std::string error;           // why, as one line
};

class TlsConfig {
 public:
  explicit TlsConfig(Tables& tables);
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Reads a PEM certificate chain and its private key. No lock is taken; bad or mismatched
  // PEM input is a failure value.
  static CertificateLoad loadCertificate(const std::string& chainPath, const std::string& keyPath);

  // The following need tablesLock held for writing (size and lookups: for reading).
  int append(CertificatePtr certificate);  // returns its 1-based position
  void mapHost(const std::string& host, int position);
  void unmapHost(std::string_view host);
  // Copies the last entry into `position` (1-based) and re-points its map entries there.
  void moveLastInto(int position);
  void dropLast();
  void clear();
  std::size_t size() const { return certificates_.size(); }
  int mappedPosition(std::string_view host) const;  // 0 when the host has no entry

  // The listener's context, with the certificate choice and ALPN callbacks installed.
  asio::ssl::context& context() { return context_; }

  // Installs the protocol settings every context of the server shares: TLS 1.2 or later, the
  // server's cipher preference, and ALPN with "h2" first.
  static void applyProtocolSettings(SSL_CTX* context);

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  const Certificate* choose(std::string_view serverName) const;

  Tables& tables_;
  asio::ssl::context context_;
  std::vector<CertificatePtr> certificates_;
  TextMap<int> hosts_;  // lower-case host name -> 1-based position
};

}  // namespace vorna::net

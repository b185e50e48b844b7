#pragma once
// `tlsConfig`: the one TLS configuration of the HTTPS server. It holds an ordered certificate
// list and a host-name map, and picks each connection's certificate at the handshake (SNI):
// with one certificate, that one; else the lower-cased server name in the map, then the name
// with its first label replaced by "*", then the first certificate whose names cover the
// server name, then the first one. An empty list fails the handshake. ALPN offers "h2" then
// "http/1.1", and the server's cipher preference is used.
//
// Thread safety: every member may be called from any thread. The list and the map are guarded
// by the configuration's own reader/writer lock, held by each change and by each handshake
// while it picks; loading PEM files takes no lock.
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_util.hpp"

namespace vorna::net {

// One loaded certificate chain and private key, with its own SSL context, and the files it was
// read from as they were then. Never changed once loaded.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  SSL_CTX* context() const { return context_; }
  // True when one of the leaf certificate's names covers `host` (wildcards included).
  bool covers(std::string_view host) const;
  // The leaf certificate's validity.
  std::chrono::system_clock::time_point notBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point notAfter() const { return notAfter_; }

  const std::string& chainPath() const { return chainPath_; }
  const std::string& keyPath() const { return keyPath_; }
  // The versions of the two files, taken before they were read: a later version on disk is a
  // newer pair than this one.
  const FileVersion& chainVersion() const { return chainVersion_; }
  const FileVersion& keyVersion() const { return keyVersion_; }

 private:
  friend class TlsConfig;
  Certificate() = default;
  SSL_CTX* context_ = nullptr;
  X509* leaf_ = nullptr;
  std::chrono::system_clock::time_point notBefore_{};
  std::chrono::system_clock::time_point notAfter_{};
  std::string chainPath_;
  std::string keyPath_;
  FileVersion chainVersion_;
  FileVersion keyVersion_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

struct CertificateLoad {
  CertificatePtr certificate;  // null on failure
  std::string error;           // why, as one line
};

class TlsConfig {
 public:
  TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Reads a PEM certificate chain and its private key. No lock is taken; bad or mismatched
  // PEM input is a failure value.
  static CertificateLoad loadCertificate(const std::string& chainPath, const std::string& keyPath);

  int append(CertificatePtr certificate);  // returns its 1-based position
  // The entry at `position` (1-based); null when there is none.
  CertificatePtr at(int position) const;
  // Puts `replacement` at `position` when `expected` is still there, so that a pair loaded
  // outside every lock never overwrites a change made meanwhile. Handshakes from then on use
  // the replacement; connections already open keep the context they chose.
  bool replace(int position, const Certificate* expected, CertificatePtr replacement);
  void mapHost(const std::string& host, int position);
  void unmapHost(std::string_view host);
  // Copies the last entry into `position` (1-based) and re-points its map entries there.
  void moveLastInto(int position);
  void dropLast();
  void clear();
  std::size_t size() const {
    std::shared_lock lock(lock_);
    return certificates_.size();
  }
  int mappedPosition(std::string_view host) const;  // 0 when the host has no entry

  // The listener's context, with the certificate choice and ALPN callbacks installed.
  asio::ssl::context& context() { return context_; }

  // Installs the protocol settings every context of the server shares: TLS 1.2 or later, the
  // server's cipher preference, and ALPN with "h2" first.
  static void applyProtocolSettings(SSL_CTX* context);

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  const Certificate* choose(std::string_view serverName) const;

  mutable std::shared_mutex lock_;
  asio::ssl::context context_;
  std::vector<CertificatePtr> certificates_;
  std::map<std::string, int, std::less<>> hosts_;  // lower-case host name -> 1-based position
};

}  // namespace vorna::net

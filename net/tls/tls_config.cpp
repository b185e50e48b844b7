#include "net/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/text.hpp"

namespace vorna::net {
namespace {

// ALPN in the server's order of preference (RFC 7301): h2, then http/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  static constexpr std::string_view kPreferred[] = {"h2", "http/1.1"};
  for (std::string_view protocol : kPreferred) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == protocol) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;  // no common protocol: HTTP/1.x without ALPN
}

std::string lastOpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace

Certificate::~Certificate() {
  if (leaf_ != nullptr) X509_free(leaf_);
  if (context_ != nullptr) SSL_CTX_free(context_);
}

bool Certificate::covers(std::string_view host) const {
  if (host.empty() || leaf_ == nullptr) return false;
  return X509_check_host(leaf_, host.data(), host.size(), 0, nullptr) == 1;
}

void TlsConfig::applyProtocolSettings(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(
      context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);
  // Resumption by stateless tickets only: keeping every session in the context's own cache
  // costs a store (and periodic sweeps of it) on each full handshake, for sessions that the
  // tickets already carry.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE |
                                              SSL_SESS_CACHE_NO_AUTO_CLEAR);
  // The chain is the one the certificate file holds; without this OpenSSL tries to build one
  // from its store on every handshake.
  SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
}

TlsConfig::TlsConfig() : context_(asio::ssl::context::tls_server) {
  SSL_CTX* base = context_.native_handle();
  applyProtocolSettings(base);
  SSL_CTX_set_tlsext_servername_callback(base, onServerName);
  SSL_CTX_set_tlsext_servername_arg(base, this);
}

namespace {

// An encrypted key would make OpenSSL ask for its passphrase on the terminal, blocking the
// thread for ever: the answer is always "no passphrase", and the key fails to load.
int refusePassphrase(char*, int, int, void*) { return -1; }

// A validity bound of a certificate; the epoch when it cannot be read (an end that counts as
// past).
std::chrono::system_clock::time_point timeOf(const ASN1_TIME* time) {
  std::tm broken{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) return {};
  return std::chrono::system_clock::from_time_t(::timegm(&broken));
}

}  // namespace

CertificateLoad TlsConfig::loadCertificate(const std::string& chainPath,
                                           const std::string& keyPath) {
  ERR_clear_error();
  // Only regular files are opened: a FIFO or device planted under a certificate's name would
  // block the open or the read. Their versions are taken before the reads, so that a file
  // replaced meanwhile shows as newer than what was read.
  const std::optional<FileVersion> chainVersion = regularFileVersion(chainPath);
  if (!chainVersion) {
    return {nullptr, "tls: failed to load certificate chain " + chainPath + ": not a regular file"};
  }
  const std::optional<FileVersion> keyVersion = regularFileVersion(keyPath);
  if (!keyVersion) {
    return {nullptr, "tls: failed to load private key " + keyPath + ": not a regular file"};
  }
  std::shared_ptr<Certificate> cert(new Certificate());
  cert->chainPath_ = chainPath;
  cert->keyPath_ = keyPath;
  cert->chainVersion_ = *chainVersion;
  cert->keyVersion_ = *keyVersion;
  cert->context_ = SSL_CTX_new(TLS_server_method());
  if (cert->context_ == nullptr) return {nullptr, lastOpenSslError("tls: cannot create context")};
  SSL_CTX_set_default_passwd_cb(cert->context_, refusePassphrase);
  applyProtocolSettings(cert->context_);
  if (SSL_CTX_use_certificate_chain_file(cert->context_, chainPath.c_str()) != 1) {
    return {nullptr, lastOpenSslError("tls: failed to load certificate chain " + chainPath)};
  }
  if (SSL_CTX_use_PrivateKey_file(cert->context_, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {nullptr, lastOpenSslError("tls: failed to load private key " + keyPath)};
  }
  if (SSL_CTX_check_private_key(cert->context_) != 1) {
    return {nullptr, lastOpenSslError("tls: private key does not match certificate")};
  }
  X509* leaf = SSL_CTX_get0_certificate(cert->context_);
  if (leaf != nullptr) {
    X509_up_ref(leaf);
    cert->leaf_ = leaf;
    cert->notBefore_ = timeOf(X509_get0_notBefore(leaf));
    cert->notAfter_ = timeOf(X509_get0_notAfter(leaf));
  }
  return {std::move(cert), {}};
}

int TlsConfig::append(CertificatePtr certificate) {
  std::unique_lock lock(lock_);
  certificates_.push_back(std::move(certificate));
  return static_cast<int>(certificates_.size());
}

CertificatePtr TlsConfig::at(int position) const {
  std::shared_lock lock(lock_);
  if (position < 1 || position > static_cast<int>(certificates_.size())) return nullptr;
  return certificates_[static_cast<std::size_t>(position - 1)];
}

bool TlsConfig::replace(int position, const Certificate* expected, CertificatePtr replacement) {
  // Declared before the lock, so that the old entry is let go after it: its last release frees
  // a whole context, which handshakes should not wait for.
  CertificatePtr released;
  std::unique_lock lock(lock_);
  if (!replacement || position < 1 || position > static_cast<int>(certificates_.size())) {
    return false;
  }
  CertificatePtr& entry = certificates_[static_cast<std::size_t>(position - 1)];
  if (entry.get() != expected) return false;
  released = std::exchange(entry, std::move(replacement));
  return true;
}

void TlsConfig::mapHost(const std::string& host, int position) {
  std::unique_lock lock(lock_);
  hosts_[lowerCaseAscii(host)] = position;
}

void TlsConfig::unmapHost(std::string_view host) {
  std::unique_lock lock(lock_);
  auto it = hosts_.find(lowerCaseAscii(host));
  if (it != hosts_.end()) hosts_.erase(it);
}

void TlsConfig::moveLastInto(int position) {
  std::unique_lock lock(lock_);
  const int last = static_cast<int>(certificates_.size());
  if (position < 1 || position >= last) return;
  certificates_[static_cast<std::size_t>(position - 1)] = certificates_.back();
  for (auto& [host, pos] : hosts_) {
    if (pos == last) pos = position;
  }
}

void TlsConfig::dropLast() {
  std::unique_lock lock(lock_);
  if (!certificates_.empty()) certificates_.pop_back();
}

void TlsConfig::clear() {
  std::unique_lock lock(lock_);
  certificates_.clear();
  hosts_.clear();
}

int TlsConfig::mappedPosition(std::string_view host) const {
  std::shared_lock lock(lock_);
  auto it = hosts_.find(lowerCaseAscii(host));
  return it == hosts_.end() ? 0 : it->second;
}

const Certificate* TlsConfig::choose(std::string_view serverName) const {
  if (certificates_.empty()) return nullptr;
  if (certificates_.size() == 1) return certificates_.front().get();
  const std::string name = lowerCaseAscii(serverName);
  auto entry = [this](int position) -> const Certificate* {
    if (position < 1 || position > static_cast<int>(certificates_.size())) return nullptr;
    return certificates_[static_cast<std::size_t>(position - 1)].get();
  };
  if (auto it = hosts_.find(name); it != hosts_.end()) {
    if (const Certificate* c = entry(it->second)) return c;
  }
  if (std::size_t dot = name.find('.'); dot != std::string::npos) {
    if (auto it = hosts_.find("*" + name.substr(dot)); it != hosts_.end()) {
      if (const Certificate* c = entry(it->second)) return c;
    }
  }
  for (const auto& c : certificates_) {
    if (c->covers(name)) return c.get();
  }
  return certificates_.front().get();
}

int TlsConfig::onServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TlsConfig*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::shared_lock lock(self->lock_);
  const Certificate* chosen = self->choose(name != nullptr ? name : "");
  if (chosen == nullptr) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The connection keeps a reference to the context, so a later removal is harmless.
  SSL_set_SSL_CTX(ssl, chosen->context());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace vorna::net

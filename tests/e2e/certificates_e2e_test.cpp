// Certificates through the real binary: a certificate obtained by the real certbot from a local
// ACME server (pebble) whose HTTP-01 challenge our own server answers, then loaded by the "S"
// option and served over HTTPS; the HTTPS port opening while the server runs, once a host's
// certificate is loaded; and certificates over their life on a running server: a pair renewed
// on disk served to new handshakes, a certificate near its end renewed, and a failed request
// not run again at each re-read of the configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- small owners

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last `bytes` of a log, for failure messages.
std::string tail(const fs::path& path, std::size_t bytes = 3000) {
  std::string text = readText(path);
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

bool onPath(const std::string& program) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// `count` loopback ports, all different.
std::vector<std::uint16_t> freePorts(std::size_t count) {
  std::set<std::uint16_t> seen;
  std::vector<std::uint16_t> ports;
  while (ports.size() < count) {
    std::uint16_t p = freePort();
    if (seen.insert(p).second) ports.push_back(p);
  }
  return ports;
}

// ---------------------------------------------------------------- certificates made here

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// A certificate for `key` named `commonName`, signed by `issuerKey` as `issuer` (self-signed
// when `issuer` is null), valid for a week, with the given X.509v3 extensions in config form.
CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writePem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                 : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  return ok;
}

CertPtr readFirstCertificate(const fs::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return nullptr;
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string commonNameOf(X509* cert) {
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

std::vector<std::string> dnsNamesOf(X509* cert) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// ---------------------------------------------------------------- clients

// What a TLS client sees at 127.0.0.1:port when it asks for `serverName`, verifying the chain
// against `caFile` and the name against the certificate.
struct Handshake {
  bool done = false;
  long verifyResult = -1;
  CertPtr leaf;
  std::string error;
};

Handshake handshake(std::uint16_t port, const std::string& serverName, const std::string& caFile) {
  Handshake h;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  // Verified after the handshake, so that a failure is reported with its reason.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  BIO* bio = BIO_new_ssl_connect(ctx);
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set1_host(ssl, serverName.c_str());
  BIO_set_conn_hostname(bio, address.c_str());
  if (BIO_do_connect(bio) == 1) {
    // Every later read of the handshake is bounded.
    timeval timeout{5, 0};
    int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (BIO_do_handshake(bio) == 1) {
      h.done = true;
      h.verifyResult = SSL_get_verify_result(ssl);
      h.leaf.reset(SSL_get1_peer_certificate(ssl));
    }
  }
  if (!h.done) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    h.error = text;
  }
  ERR_clear_error();
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return h;
}

// ---------------------------------------------------------------- the server

// Runs the real binary on `start` with a 1-second pass and the given ports.
bool startServer(ServerProcess& server, const TempDir& start, std::uint16_t httpPort,
                 std::uint16_t httpsPort, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"VORNA_DIR", start.dir()},
                                            {"VORNA_HTTP_PORT", std::to_string(httpPort)},
                                            {"VORNA_HTTPS_PORT", std::to_string(httpsPort)},
                                            {"VORNA_PASS_SECONDS", "1"}};
  for (auto& [k, v] : extra) env[k] = v;
  return server.start(env, start.dir()) && waitForPort(httpPort, 10s);
}

// Writes vorna.config with one root host and its options, dated `ahead` seconds in the future so
// that the next pass sees a modification time different from every earlier one.
void writeHostOptions(const TempDir& start, const std::string& host, const std::string& options,
                      int ahead) {
  start.writeFile("vorna.config", R"({")" + host + R"(":{"":{"!":{)" + options + "}}}}");
  fs::last_write_time(start.path() / "vorna.config",
                      fs::file_time_type::clock::now() + std::chrono::seconds(ahead));
}

bool portClosed(std::uint16_t port) {
  RawClient c;
  return !c.connect(port, 500ms);
}

// ---------------------------------------------------------------- ACME issuance

// A local ACME authority on loopback: pebble for the ACME API, pebble-challtestsrv as the DNS
// server pebble asks (every name is 127.0.0.1), and certbot configured to use them through
// XDG_CONFIG_HOME and REQUESTS_CA_BUNDLE. Pebble validates HTTP-01 on `httpPort`, where our
// server listens.
class AcmeIssuance : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "site1.acme.test";
  static constexpr const char* kEmail = "admin@acme.test";

  void SetUp() override {
    for (const char* program : {"certbot", "pebble", "pebble-challtestsrv"}) {
      if (!onPath(program)) {
        GTEST_SKIP() << program
                     << " is not installed (scripts/install-deps.sh installs certbot and pebble)";
      }
    }
    auto ports = freePorts(7);
    acmePort = ports[0];
    managementPort = ports[1];
    dnsPort = ports[2];
    challengeManagementPort = ports[3];
    tlsAlpnPort = ports[4];
    httpPort = ports[5];
    httpsPort = ports[6];

    for (const char* sub : {"tls", "logs", "xdg/letsencrypt"})
      fs::create_directories(state.path() / sub);
    ASSERT_TRUE(writePebbleIdentity());
    const std::string lo = "127.0.0.1:";
    state.writeFile("pebble-config.json",
                    R"({"pebble":{"listenAddress":")" + lo + std::to_string(acmePort) +
                        R"(","managementListenAddress":")" + lo + std::to_string(managementPort) +
                        R"(","certificate":")" + path("tls/pebble.pem") + R"(","privateKey":")" +
                        path("tls/pebble.key") + R"(","httpPort":)" + std::to_string(httpPort) +
                        R"(,"tlsPort":)" + std::to_string(tlsAlpnPort) +
                        R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
    // certbot reads $XDG_CONFIG_HOME/letsencrypt/cli.ini after /etc/letsencrypt/cli.ini; its
    // lock, working files and logs stay in this test's directory.
    state.writeFile("xdg/letsencrypt/cli.ini", "server = https://" + lo + std::to_string(acmePort) +
                                                   "/dir\nwork-dir = " + path("certbot-work") +
                                                   "\nlogs-dir = " + path("certbot-logs") + "\n");

    // Mock DNS only: its HTTP, HTTPS and TLS-ALPN challenge servers are switched off.
    ASSERT_TRUE(dns.start(
        {"pebble-challtestsrv", "-dns01", lo + std::to_string(dnsPort), "-http01", "", "-https01",
         "", "-tlsalpn01", "", "-management", lo + std::to_string(challengeManagementPort),
         "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
        {}, state.path() / "logs/challtestsrv.log"));
    if (!waitForPort(challengeManagementPort, 10s) || !waitForPort(dnsPort, 5s)) {
      GTEST_SKIP() << "pebble-challtestsrv did not start:\n"
                   << tail(state.path() / "logs/challtestsrv.log");
    }
    ASSERT_TRUE(pebble.start({"pebble", "-config", path("pebble-config.json"), "-dnsserver",
                              lo + std::to_string(dnsPort)},
                             {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}},
                             state.path() / "logs/pebble.log"));
    if (!waitForAcmeDirectory(20s)) {
      GTEST_SKIP() << "pebble did not start:\n" << tail(state.path() / "logs/pebble.log");
    }
    // Pebble makes a new root at every start: only a certificate issued now chains to it.
    Fetched root =
        fetch("https://" + lo + std::to_string(managementPort) + "/roots/0", path("tls/ca.pem"));
    ASSERT_EQ(root.code, CURLE_OK) << root.error;
    ASSERT_EQ(root.status, 200);
    state.writeFile("pebble-root.pem", root.body);
  }

  std::string path(const std::string& relative) const { return (state.path() / relative).string(); }

  // A throwaway CA and, signed by it, pebble's HTTPS identity for localhost and 127.0.0.1.
  bool writePebbleIdentity() {
    KeyPtr caKey = newKey();
    KeyPtr key = newKey();
    if (!caKey || !key) return false;
    CertPtr ca = makeCertificate("vorna test ACME CA", caKey.get(), nullptr, caKey.get(),
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    if (!ca) return false;
    CertPtr leaf = makeCertificate("localhost", key.get(), ca.get(), caKey.get(),
                                   {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                                    {NID_basic_constraints, "CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"}});
    return leaf && writePem(path("tls/ca.pem"), ca.get(), nullptr) &&
           writePem(path("tls/pebble.pem"), leaf.get(), nullptr) &&
           writePem(path("tls/pebble.key"), nullptr, key.get());
  }

  bool waitForAcmeDirectory(std::chrono::milliseconds timeout) {
    const std::string url = "https://127.0.0.1:" + std::to_string(acmePort) + "/dir";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && pebble.running()) {
      if (waitForPort(acmePort, 200ms)) {
        Fetched f = fetch(url, path("tls/ca.pem"));
        if (f.code == CURLE_OK && f.status == 200) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits for the job's success line; gives up early once certbot has reported a failure.
  bool waitForIssuance(const std::string& host, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server.output().find("SSL cert: " + host + "\n") != std::string::npos) return true;
      if (readText(state.path() / "certbot-logs/letsencrypt.log").find("Exiting abnormally") !=
          std::string::npos) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // What to read when the chain breaks somewhere.
  std::string diagnostics() const {
    return "--- server output\n" + server.output() + server.errors() + "\n--- certbot log\n" +
           tail(state.path() / "certbot-logs/letsencrypt.log") + "\n--- pebble log\n" +
           tail(state.path() / "logs/pebble.log");
  }

  TempDir state;  // CA, configuration files, certbot's work and logs, process logs
  TempDir start;  // the server's start directory
  std::uint16_t acmePort = 0, managementPort = 0, dnsPort = 0, challengeManagementPort = 0,
                tlsAlpnPort = 0, httpPort = 0, httpsPort = 0;
  // Declared after the directories, so that the processes stop before those are removed; the
  // server goes first, before the ACME authority it may still be talking to.
  BackgroundProcess dns;
  BackgroundProcess pebble;
  ServerProcess server;
};

TEST_F(AcmeIssuance, DiscoveredHostGetsACertificateThatHttpsServes) {
  const std::string host = kHost;
  start.writeFile(host + "/@/page.html", "<p>issued site</p>");
  // The e-mail for the request, and C as a saved file writes it for a host with no certificate.
  writeHostOptions(start, host, R"("E":"admin%40acme.test","C":"0")", 0);
  ASSERT_TRUE(startServer(server, start, httpPort, httpsPort,
                          {{"XDG_CONFIG_HOME", path("xdg")},
                           {"REQUESTS_CA_BUNDLE", path("tls/ca.pem")},
                           // The real certbot, against the local pebble.
                           {"PATH", "/usr/local/bin:/usr/bin:/bin"}}))
      << diagnostics();
  EXPECT_TRUE(portClosed(httpsPort)) << "no certificate is loaded yet";

  // The request runs in the background; pebble fetches the challenge from our HTTP port.
  ASSERT_TRUE(waitForIssuance(host, 60s)) << diagnostics();
  const fs::path hostDir = start.path() / host;
  ASSERT_TRUE(fs::is_regular_file(hostDir / "fullchain.pem")) << diagnostics();
  ASSERT_TRUE(fs::is_regular_file(hostDir / "privkey.pem")) << diagnostics();
  EXPECT_NE(readText(state.path() / "logs/pebble.log")
                .find("Attempting to validate w/ HTTP: http://" + host + ":" +
                      std::to_string(httpPort) + "/.well-known/acme-challenge/"),
            std::string::npos)
      << diagnostics();
  CertPtr installed = readFirstCertificate(hostDir / "fullchain.pem");
  ASSERT_TRUE(installed);
  EXPECT_EQ(dnsNamesOf(installed.get()), std::vector<std::string>{host});

  // HTTPS redirection switched on in the file: the certificate is loaded and the port opens.
  writeHostOptions(start, host, R"("E":"admin%40acme.test","C":"0","S":"1")", 2);
  ASSERT_TRUE(server.waitForOutput(host + " cert enabled.\n", 10s)) << diagnostics();
  ASSERT_TRUE(waitForPort(httpsPort, 10s)) << diagnostics();

  Handshake h = handshake(httpsPort, host, path("pebble-root.pem"));
  ASSERT_TRUE(h.done) << h.error;
  ASSERT_TRUE(h.leaf);
  EXPECT_EQ(h.verifyResult, X509_V_OK) << X509_verify_cert_error_string(h.verifyResult);
  EXPECT_EQ(X509_cmp(h.leaf.get(), installed.get()), 0) << "the server sent another certificate";
  EXPECT_EQ(commonNameOf(h.leaf.get()), host);
  EXPECT_EQ(dnsNamesOf(h.leaf.get()), std::vector<std::string>{host});

  const std::string port = std::to_string(httpsPort);
  Fetched page = fetch("https://" + host + ":" + port + "/page.html", path("pebble-root.pem"),
                       host + ":" + port + ":127.0.0.1", true);
  ASSERT_EQ(page.code, CURLE_OK) << page.error;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(page.body, "<p>issued site</p>");
}

// ---------------------------------------------------------------- late start of HTTPS

TEST(LateHttps, LoadingTheFirstCertificateOpensTheHttpsPort) {
  const std::string host = "late.example";
  TempDir start;
  start.writeFile(host + "/@/page.html", "<p>late</p>");
  // Named in the file, the host is registered without a certificate request.
  writeHostOptions(start, host, R"("S":"0")", 0);
  auto ports = freePorts(2);
  ServerProcess server;
  ASSERT_TRUE(startServer(server, start, ports[0], ports[1]));
  ASSERT_TRUE(server.waitForOutput("Config file updated, readed and settings applied.\n", 5s))
      << server.output();
  EXPECT_TRUE(portClosed(ports[1]));

  const std::string chain = start.dir() + host + "/fullchain.pem";
  ASSERT_TRUE(writeSelfSignedCertificate({host}, chain, start.dir() + host + "/privkey.pem"));
  writeHostOptions(start, host, R"("S":"1")", 2);
  ASSERT_TRUE(server.waitForOutput(host + " cert enabled.\n", 10s)) << server.output();
  ASSERT_TRUE(waitForPort(ports[1], 10s)) << server.output();

  const std::string port = std::to_string(ports[1]);
  Fetched page = fetch("https://" + host + ":" + port + "/page.html", chain,
                       host + ":" + port + ":127.0.0.1", true);
  ASSERT_EQ(page.code, CURLE_OK) << page.error;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(page.body, "<p>late</p>");
  EXPECT_EQ(server.output().find("Try to create certificates dir."), std::string::npos);
}

// ---------------------------------------------------------------- certificates over months

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls until `done` holds, for at most `timeout`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

// The stand-in certbot's requests (not its version checks) for `host`.
std::size_t standInRequestsFor(const std::string& host) {
  std::size_t n = 0;
  for (const std::string& call : standInCertbotCalls()) {
    if (call.starts_with("certonly -d " + host + " ")) ++n;
  }
  return n;
}

// A pair for `host` with `daysLeft` of a 90-day life, written in its directory as next-chain.pem
// and next-key.pem, to be renamed into place.
void writeNextPair(const TempDir& start, const std::string& host, long daysLeft) {
  const std::string dir = start.dir() + host + "/";
  ASSERT_TRUE(writeSelfSignedCertificate({host}, dir + "next-chain.pem", dir + "next-key.pem",
                                         daysLeft, 90 - daysLeft));
}

TEST(CertificateUpkeep, APairRenewedOnDiskIsServedToNewHandshakes) {
  const std::string host = "renewed.example";
  TempDir start;
  const std::string dir = start.dir() + host + "/";
  start.writeFile(host + "/@/page.html", "<p>renewed</p>");
  ASSERT_TRUE(
      writeSelfSignedCertificate({host}, dir + "fullchain.pem", dir + "privkey.pem", 60, 30));
  const CertPtr first = readFirstCertificate(dir + "fullchain.pem");
  ASSERT_TRUE(first);
  writeHostOptions(start, host, R"("S":"1")", 0);
  auto ports = freePorts(2);
  ServerProcess server;
  ASSERT_TRUE(startServer(server, start, ports[0], ports[1]));
  ASSERT_TRUE(server.waitForOutput(host + " cert enabled.\n", 10s)) << server.output();
  ASSERT_TRUE(waitForPort(ports[1], 10s)) << server.output();
  auto served = [&] { return handshake(ports[1], host, dir + "fullchain.pem").leaf; };
  CertPtr leaf = served();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_cmp(leaf.get(), first.get()), 0);

  // The new chain arrives before its key: that pair is refused, once, and the first one goes
  // on serving.
  writeNextPair(start, host, 80);
  const CertPtr second = readFirstCertificate(dir + "next-chain.pem");
  ASSERT_TRUE(second);
  fs::rename(dir + "next-chain.pem", dir + "fullchain.pem");
  ASSERT_TRUE(server.waitForOutput(host + " cert kept: ", 10s)) << server.output();
  leaf = served();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_cmp(leaf.get(), first.get()), 0);

  // With its key the new pair is served to the next handshakes, without a restart.
  fs::rename(dir + "next-key.pem", dir + "privkey.pem");
  ASSERT_TRUE(server.waitForOutput(host + " cert reloaded.\n", 10s)) << server.output();
  leaf = served();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf.get()), X509_get0_serialNumber(second.get())),
      0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(second.get())), 0);
  EXPECT_GT(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(first.get())), 0);
  const std::string port = std::to_string(ports[1]);
  Fetched page = fetch("https://" + host + ":" + port + "/page.html", dir + "fullchain.pem",
                       host + ":" + port + ":127.0.0.1", true);
  ASSERT_EQ(page.code, CURLE_OK) << page.error;
  EXPECT_EQ(page.body, "<p>renewed</p>");
  EXPECT_EQ(occurrences(server.output(), host + " cert kept: "), 1u) << server.output();
  EXPECT_EQ(server.errors(), "");
}

TEST(CertificateUpkeep, ACertificateNearItsEndIsRenewedThroughTheJob) {
  TempDir start;
  struct Host {
    std::string name;
    long daysLeft;
    bool renewed;
  };
  const Host hosts[] = {{"ending.example", 10, true}, {"steady.example", 60, false}};
  std::string config;
  for (const Host& h : hosts) {
    start.writeFile(h.name + "/@/page.html", h.name);
    const std::string dir = start.dir() + h.name + "/";
    ASSERT_TRUE(writeSelfSignedCertificate({h.name}, dir + "fullchain.pem", dir + "privkey.pem",
                                           h.daysLeft, 90 - h.daysLeft));
    config += (config.empty() ? "" : ",") + ("\"" + h.name + R"(":{"":{"!":{"S":"1"}}})");
  }
  start.writeFile("vorna.config", "{" + config + "}");
  auto ports = freePorts(2);
  ServerProcess server;
  ASSERT_TRUE(startServer(server, start, ports[0], ports[1]));
  ASSERT_TRUE(waitForPort(ports[1], 10s)) << server.output();

  // The stand-in refuses; the next pass leaves the request waiting for its failure delay, and
  // prints the line a second time.
  const std::string requested = "ending.example cert renewal requested.\n";
  ASSERT_TRUE(eventually([&] { return occurrences(server.output(), requested) >= 2; }, 10s))
      << server.output();
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(standInRequestsFor(h.name), h.renewed ? 1u : 0u);
  }
  bool sameArguments = false;
  for (const std::string& call : standInCertbotCalls()) {
    sameArguments = sameArguments ||
                    call == "certonly -d ending.example --webroot --webroot-path " + start.dir() +
                                "ending.example/@ -n --agree-tos -m  --no-eff-email --config-dir " +
                                start.dir() + "certificates/ending.example";
  }
  EXPECT_TRUE(sameArguments) << "the request the \"C\" action would make";
  EXPECT_EQ(server.errors(), "");
}

TEST(CertificateUpkeep, ReReadsOfTheConfigurationDoNotRunAFailedRequestAgainBeforeItsDelay) {
  const std::string host = "refused.example";
  TempDir start;
  start.writeFile(host + "/@/page.html", "<p>no certificate</p>");
  writeHostOptions(start, host, R"("C":"0")", 0);
  auto ports = freePorts(2);
  ServerProcess server;
  ASSERT_TRUE(startServer(server, start, ports[0], ports[1]));
  ASSERT_TRUE(eventually([&] { return standInRequestsFor(host) == 1; }, 10s)) << server.output();

  const std::string reread = "Config file updated, readed and settings applied.\n";
  for (int i = 1; i <= 4; ++i) {
    const std::size_t reads = occurrences(server.output(), reread);
    writeHostOptions(start, host, R"("C":"0")", 2 * i);
    ASSERT_TRUE(eventually([&] { return occurrences(server.output(), reread) > reads; }, 5s))
        << server.output();
  }
  EXPECT_EQ(standInRequestsFor(host), 1u) << server.output();
  EXPECT_EQ(server.errors(), "");
}

}  // namespace
}  // namespace vorna::test

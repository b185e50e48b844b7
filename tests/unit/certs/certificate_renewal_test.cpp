#include "certs/certificate_renewal.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "certs/certificate_list.hpp"
#include "core/site_registry.hpp"
#include "fake_certbot.hpp"
#include "support/test_support.hpp"
#include "unit/config/config_test_tables.hpp"

namespace vorna::certs {
namespace {

namespace fs = std::filesystem;

// example.org with a loaded certificate (S 1), and a stand-in certificate program that refuses
// every request.
class CertificateRenewalPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    constructSite(tables, "example.org", "");
    fs::create_directories(hostDir + "@");
  }

  // Writes a pair for example.org under the installed names (or `suffix`ed ones), ending
  // `daysLeft` days from now after a lifetime of `lifetimeDays`.
  void writePair(long daysLeft, long lifetimeDays = 90, const std::string& suffix = "") {
    ASSERT_TRUE(test::writeSelfSignedCertificate(
        {"example.org"}, hostDir + "fullchain.pem" + suffix, hostDir + "privkey.pem" + suffix,
        daysLeft, lifetimeDays - daysLeft));
  }
  void loadInstalledPair() {
    net::CertificateLoad load =
        net::TlsConfig::loadCertificate(hostDir + "fullchain.pem", hostDir + "privkey.pem");
    ASSERT_TRUE(load.certificate) << load.error;
    ASSERT_TRUE(shared.write(
        [&](Tables& t) { return addCertificate(t, tls, "example.org", load.certificate); }));
  }
  // True when the certificate in force for the host is the one in `chainPath`.
  bool serves(const std::string& chainPath) {
    FILE* file = std::fopen(chainPath.c_str(), "r");
    if (file == nullptr) return false;
    X509* onDisk = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    net::CertificatePtr inForce = tls.at(tls.mappedPosition("example.org"));
    bool same = onDisk != nullptr && inForce &&
                X509_cmp(SSL_CTX_get0_certificate(inForce->context()), onDisk) == 0;
    X509_free(onDisk);
    return same;
  }
  void pass() { renewal.pass(std::chrono::system_clock::now()); }

  test::TempDir dir;
  const std::string hostDir = dir.dir() + "example.org/";
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  net::TlsConfig tls;
  test::FakeCertbot certbot{dir, "echo 'stand-in refuses'; exit 1\n"};
  CertificateJobs jobs{shared, certbot.path(), 3'600'000};
  CertificateRenewal renewal{shared, tls, jobs};
};

TEST(RenewalDue, LastThirtyDaysOrLastThirdOfAShortLife) {
  struct Case {
    long daysLeft;
    long lifetimeDays;
    bool due;
  };
  const Case cases[] = {{10, 90, true}, {29, 90, true},  {31, 90, false}, {60, 90, false},
                        {-1, 90, true}, {10, 14, false}, {3, 14, true}};
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.daysLeft) + " of " + std::to_string(c.lifetimeDays));
    ASSERT_TRUE(test::writeSelfSignedCertificate({"a.test"}, dir.dir() + "c.pem",
                                                 dir.dir() + "k.pem", c.daysLeft,
                                                 c.lifetimeDays - c.daysLeft));
    auto load = net::TlsConfig::loadCertificate(dir.dir() + "c.pem", dir.dir() + "k.pem");
    ASSERT_TRUE(load.certificate) << load.error;
    EXPECT_EQ(renewalDue(*load.certificate, std::chrono::system_clock::now()), c.due);
  }
}

TEST_F(CertificateRenewalPass, ALoadedCertificateNearItsEndIsRenewedThroughTheJob) {
  writePair(60);
  loadInstalledPair();
  test::CaptureStdout out;
  pass();
  jobs.waitIdle();
  EXPECT_TRUE(certbot.workDirStates().empty());

  // Ten days left: a request, as the "C" action would make it.
  writePair(10);
  pass();  // loads the pair written over the first one, then finds it due
  jobs.waitIdle();
  EXPECT_EQ(certbot.workDirStates(), (std::vector<std::string>{"example.org clean"}));
  EXPECT_EQ(
      certbot.arguments("example.org"),
      (std::vector<std::string>{"certonly", "-d", "example.org", "--webroot", "--webroot-path",
                                hostDir + "@", "-n", "--agree-tos", "-m", "", "--no-eff-email",
                                "--config-dir", dir.dir() + "certificates/example.org"}));
  EXPECT_EQ(
      shared.read([](const Tables& t) { return t.hostOptions.at("example.org"); }).certificateState,
      (std::variant<bool, std::string>("stand-in refuses\n")));

  // It failed: later passes wait for the failure delay instead of asking again.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(certbot.workDirStates().size(), 1u);
  EXPECT_EQ(out.text(),
            "example.org cert reloaded.\n"
            "Try to create certificates dir.example.org cert renewal requested.\n"
            "example.org cert renewal requested.\n");  // the one now waiting for the delay
}

TEST_F(CertificateRenewalPass, FilesRemovedOnPurposeAreNotRenewed) {
  writePair(10);
  loadInstalledPair();
  fs::remove(hostDir + "fullchain.pem");
  fs::remove(hostDir + "privkey.pem");
  test::CaptureStdout out;
  pass();
  jobs.waitIdle();
  EXPECT_TRUE(certbot.workDirStates().empty());
  EXPECT_EQ(tls.size(), 1u);  // the loaded pair still serves
  EXPECT_EQ(out.text(), "");
}

// Pairs written over the loaded one. A good pair replaces it for new handshakes; a bad one is
// refused with one line, however many passes see it, and the loaded pair goes on serving.
TEST_F(CertificateRenewalPass, APairChangedOnDiskReplacesTheLoadedOneOnlyWhenGood) {
  writePair(60);
  loadInstalledPair();
  const std::string firstChain = hostDir + "first-chain.pem";
  fs::copy_file(hostDir + "fullchain.pem", firstChain);
  writePair(80, 90, ".next");

  struct Step {
    const char* name;
    void (*write)(const std::string& hostDir);
    const char* servedChain;  // relative to the host directory
    const char* printed;
  };
  const Step steps[] = {
      {"new chain beside the old key (the moment between the renames of an install)",
       [](const std::string& d) { fs::rename(d + "fullchain.pem.next", d + "fullchain.pem"); },
       "first-chain.pem", "example.org cert kept: tls: failed to load private key"},
      {"the same files again", [](const std::string&) {}, "first-chain.pem", nullptr},
      {"the new key follows",
       [](const std::string& d) { fs::rename(d + "privkey.pem.next", d + "privkey.pem"); },
       "fullchain.pem", "example.org cert reloaded.\n"},
      {"a chain cut short",
       [](const std::string& d) {
         fs::resize_file(d + "fullchain.pem", fs::file_size(d + "fullchain.pem") / 2);
       },
       "fullchain.pem", "example.org cert kept: tls: failed to load certificate chain"},
  };
  fs::copy_file(hostDir + "fullchain.pem.next", hostDir + "second-chain.pem");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string expectedChain =
        std::string(s.servedChain) == "fullchain.pem" ? "second-chain.pem" : s.servedChain;
    s.write(hostDir);
    test::CaptureStdout out;
    pass();
    pass();
    EXPECT_TRUE(serves(hostDir + expectedChain));
    const std::string printed = out.text();
    if (s.printed) {
      EXPECT_TRUE(printed.starts_with(s.printed)) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  jobs.waitIdle();
  EXPECT_TRUE(certbot.workDirStates().empty());
  EXPECT_EQ(tls.size(), 1u);
}

}  // namespace
}  // namespace vorna::certs

/*
 * Exercises a list of TLS certificates with a map from host names to places in it, and the loading
 * of certificate and key files. Positions count from 1, and 0 is the answer for a host that is not
 * mapped. Certificates are written to a temporary directory, loaded from there and then appended,
 * so the loading tests can also pair up the files left behind. Loading reports failure through an
 * empty certificate and an error text.
 */
#include "net/tls/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/test_support.hpp"

namespace vorna::net {
namespace {

class TlsConfigList : public ::testing::Test {
 protected:
  // Leaves `name`.crt and `name`.key in the directory, where later steps refer to them by name.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value; after
  // a failed load the caller gets an empty certificate.
  CertificatePtr make(const std::string& name) {
    std::string base = dir.dir() + name;
    EXPECT_TRUE(test::writeSelfSignedCertificate({name}, base + ".crt", base + ".key"));
    CertificateLoad load = TlsConfig::loadCertificate(base + ".crt", base + ".key");
    EXPECT_TRUE(load.certificate) << load.error;
    return load.certificate;
  }
  test::TempDir dir;
  TlsConfig tls;
};

TEST_F(TlsConfigList, AppendMapAndMoveTheLastEntryIntoAHole) {
  auto a = make("a.test");
  auto b = make("b.test");
  auto c = make("c.test");
  EXPECT_EQ(tls.append(a), 1);
  EXPECT_EQ(tls.append(b), 2);
  EXPECT_EQ(tls.append(c), 3);
  tls.mapHost("a.test", 1);
  tls.mapHost("B.test", 2);  // names are kept in lower case
  tls.mapHost("c.test", 3);
  EXPECT_EQ(tls.mappedPosition("b.test"), 2);

  // Removing entry 1: the last entry takes its place and its host follows it.
  tls.moveLastInto(1);
  // Has to come after the move: the last entry now also stands in place 1, and dropping it first
  // would lose c. The size goes from 3 to 2.
  tls.dropLast();
  // Place 1 now holds c's certificate, so a.test must not go on pointing there.
  tls.unmapHost("a.test");
  EXPECT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls.mappedPosition("c.test"), 1);
  EXPECT_EQ(tls.mappedPosition("b.test"), 2);
  EXPECT_EQ(tls.mappedPosition("a.test"), 0);

  tls.clear();
  EXPECT_EQ(tls.size(), 0u);
  EXPECT_EQ(tls.mappedPosition("c.test"), 0);
}

TEST_F(TlsConfigList, BadPemIsAFailureValue) {
  // The two pairs matter here mostly for their files: the cases below combine a good half with a
  // bad one, so that the bad half alone causes the failure.
  auto good = make("good.test");
  auto other = make("other.test");
  dir.writeFile("garbage.pem",
                "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  dir.writeFile("empty.pem", "");
  struct Case {
    std::string chain, key;
  };
  const Case cases[] = {
      {"missing.crt", "missing.key"},      {"garbage.pem", "good.test.key"},
      {"empty.pem", "good.test.key"},      {"good.test.crt", "garbage.pem"},
      {"good.test.crt", "other.test.key"},  // key of another certificate
  };
  for (const auto& c : cases) {
    CertificateLoad load = TlsConfig::loadCertificate(dir.dir() + c.chain, dir.dir() + c.key);
    EXPECT_FALSE(load.certificate) << c.chain << " " << c.key;
    EXPECT_FALSE(load.error.empty());
  }
  EXPECT_TRUE(good->covers("good.test"));
  EXPECT_FALSE(good->covers("other.test"));
}

// Files that would block the loading thread fail at once: a FIFO under the chain's or the
// key's name, and a key encrypted with a passphrase (never asked for on a terminal).
TEST_F(TlsConfigList, FilesThatWouldBlockAreRefused) {
  make("good.test");
  ASSERT_EQ(::mkfifo((dir.dir() + "fifo.pem").c_str(), 0600), 0);
  FILE* in = std::fopen((dir.dir() + "good.test.key").c_str(), "r");
  ASSERT_NE(in, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(key, nullptr);
  FILE* out = std::fopen((dir.dir() + "encrypted.key").c_str(), "w");
  ASSERT_NE(out, nullptr);
  // With no key string and no callback, OpenSSL takes the last argument as a NUL-terminated
  // passphrase. That parameter is a plain void pointer, hence an array that is not const.
  char passphrase[] = "secret";
  ASSERT_EQ(PEM_write_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase), 1);
  std::fclose(out);
  EVP_PKEY_free(key);

  // No one opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  for (auto [chain, keyFile] :
       {std::pair{"fifo.pem", "good.test.key"}, std::pair{"good.test.crt", "fifo.pem"},
        std::pair{"good.test.crt", "encrypted.key"}}) {
    CertificateLoad load = TlsConfig::loadCertificate(dir.dir() + chain, dir.dir() + keyFile);
    EXPECT_FALSE(load.certificate) << chain << " " << keyFile;
    EXPECT_FALSE(load.error.empty()) << chain << " " << keyFile;
  }
}

}  // namespace
}  // namespace vorna::net

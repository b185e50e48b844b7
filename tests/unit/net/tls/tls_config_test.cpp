#include "net/tls/tls_config.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vorna::net {
namespace {

class TlsConfigList : public ::testing::Test {
 protected:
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
  tls.dropLast();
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

}  // namespace
}  // namespace vorna::net

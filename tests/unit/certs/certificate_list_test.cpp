/*
 * Checks that two records of a host's certificate position stay in step: the httpsCertificate
 * number in the host options and the position net::TlsConfig maps for the host name. Positions
 * count from 1, and 0 means no certificate. SetUp loads three self-signed pairs through
 * addCertificate, and the tests then add or delete entries and compare both numbers through
 * state(), or check the list size.
 */
#include "certs/certificate_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/site_registry.hpp"
#include "support/test_support.hpp"
#include "unit/config/config_test_tables.hpp"

namespace vorna::certs {
namespace {

// Three hosts a, b, c of example.org loaded in that order (S 1, 2, 3), and d without one.
class CertificateList : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    // d gets options but no directory or files, so state() can look it up with at(), which throws
    // for a missing key.
    for (const char* sub : {"a", "b", "c", "d"}) constructSite(tables, "example.org", sub);
    for (const char* sub : {"a", "b", "c"}) {
      const std::string hostDir = dir.dir() + "example.org/" + sub + "/";
      std::filesystem::create_directories(hostDir);
      const std::string host = std::string(sub) + ".example.org";
      ASSERT_TRUE(test::writeSelfSignedCertificate({host}, hostDir + "fullchain.pem",
                                                   hostDir + "privkey.pem"));
      ASSERT_TRUE(addCertificate(tables, tls, host, loaded(hostDir)));
    }
  }
  // The pair a host directory holds, null when it holds none.
  static net::CertificatePtr loaded(const std::string& hostDir) {
    return net::TlsConfig::loadCertificate(hostDir + "fullchain.pem", hostDir + "privkey.pem")
        .certificate;
  }
  // (httpsCertificate, mapped position) of each of a, b, c, d.
  std::vector<std::pair<std::int64_t, int>> state() {
    std::vector<std::pair<std::int64_t, int>> out;
    for (const char* host : {"a.example.org", "b.example.org", "c.example.org", "d.example.org"}) {
      out.emplace_back(tables.hostOptions.at(host).httpsCertificate, tls.mappedPosition(host));
    }
    return out;
  }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  net::TlsConfig tls;
};

using State = std::vector<std::pair<std::int64_t, int>>;

TEST_F(CertificateList, AddingNumbersTheEntries) {
  EXPECT_EQ(state(), (State{{1, 1}, {2, 2}, {3, 3}, {0, 0}}));
  // d has no files, so loaded() yields null; the add is refused and the list keeps its three
  // entries.
  EXPECT_FALSE(addCertificate(tables, tls, "d.example.org", loaded(dir.dir() + "example.org/d/")));
  EXPECT_EQ(tls.size(), 3u);
}

TEST_F(CertificateList, RemovalMovesTheLastEntryIntoTheGap) {
  struct Case {
    const char* host;
    std::size_t size;
    State after;  // the removed host keeps its S: its callers reset it
  };
  // Deleting a from a, b, c moves c from position 3 to 1 and rewrites both of its numbers, while a
  // maps to 0. Deleting c moves nothing, and a host without a mapped entry changes nothing.
  const Case cases[] = {
      {"a.example.org", 2, {{1, 0}, {2, 2}, {1, 1}, {0, 0}}},
      {"b.example.org", 2, {{1, 1}, {2, 0}, {2, 2}, {0, 0}}},
      {"c.example.org", 2, {{1, 1}, {2, 2}, {3, 0}, {0, 0}}},
      {"d.example.org", 3, {{1, 1}, {2, 2}, {3, 3}, {0, 0}}},
      {"gone.example.org", 3, {{1, 1}, {2, 2}, {3, 3}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Both records are emptied, so the adds number the hosts 1, 2, 3 again whatever the previous
    // case moved.
    tls.clear();
    for (auto& [host, options] : tables.hostOptions) options.httpsCertificate = 0;
    for (const char* sub : {"a", "b", "c"}) {
      const std::string host = std::string(sub) + ".example.org";
      ASSERT_TRUE(
          addCertificate(tables, tls, host, loaded(dir.dir() + "example.org/" + sub + "/")));
    }
    deleteCertificate(tables, tls, c.host);
    EXPECT_EQ(tls.size(), c.size);
    EXPECT_EQ(state(), c.after);
  }
}

TEST_F(CertificateList, RemovingTheOnlyCertificateEmptiesTheList) {
  // Deleting from the end keeps a at position 1 until it is the only entry.
  deleteCertificate(tables, tls, "c.example.org");
  deleteCertificate(tables, tls, "b.example.org");
  EXPECT_EQ(tls.size(), 1u);
  deleteCertificate(tables, tls, "a.example.org");
  EXPECT_EQ(tls.size(), 0u);
  EXPECT_EQ(tls.mappedPosition("a.example.org"), 0);
}

}  // namespace
}  // namespace vorna::certs

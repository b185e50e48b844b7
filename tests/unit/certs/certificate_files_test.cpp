/*
 * Installs a certificate and key pair on real files in a temporary directory and looks at what is
 * left on disk. The fixture lays out an old pair under `host` and a new one under `work`, and
 * `read` and `hostFiles` show the result. The rule under test is that a host ends with the
 * complete new pair or with what it had before.
 */
#include "certs/certificate_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"

namespace vorna::certs {
namespace {

namespace fs = std::filesystem;

// A host directory holding an installed pair ("old chain", "old key") and a work directory
// holding the new one, as a finished request leaves them.
class PairInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.writeFile("host/fullchain.pem", "old chain");
    dir.writeFile("host/privkey.pem", "old key");
    dir.writeFile("work/fullchain1.pem", "new chain");
    dir.writeFile("work/privkey1.pem", "new key");
  }
  PairInstall install() {
    return installCertificatePair(path("work/fullchain1.pem"), path("work/privkey1.pem"),
                                  path("host/fullchain.pem"), path("host/privkey.pem"));
  }
  std::string path(const std::string& relative) const { return dir.dir() + relative; }
  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> hostFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path("host"))) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before a test compares them
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
};

TEST_F(PairInstallTest, InstallsThePairAndLeavesNothingElse) {
  // What an earlier crash left beside the pair goes; what only looks like it stays.
  dir.writeFile("host/privkey.pem.a1B2c3", "old key copy");
  // Both leftovers carry a dot and six letters or digits after the real name; `.bak` does not fit
  // that form.
  dir.writeFile("host/fullchain.pem.Zz9yX8", "half a chain");
  dir.writeFile("host/fullchain.pem.bak", "the operator's");
  // Both sources start as 0644, so the 0600 expected on the key comes from the installation and
  // not from the source file.
  ASSERT_EQ(::chmod(path("work/fullchain1.pem").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(path("work/privkey1.pem").c_str(), 0644), 0);

  EXPECT_EQ(install(), PairInstall::installed);
  EXPECT_EQ(read("host/fullchain.pem"), "new chain");
  EXPECT_EQ(read("host/privkey.pem"), "new key");
  EXPECT_EQ(hostFiles(),
            (std::vector<std::string>{"fullchain.pem", "fullchain.pem.bak", "privkey.pem"}));
  struct stat st {};
  ASSERT_EQ(::stat(path("host/privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path("host/fullchain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Moved, as before: the work directory no longer holds them.
  EXPECT_FALSE(fs::exists(path("work/fullchain1.pem")));
  EXPECT_FALSE(fs::exists(path("work/privkey1.pem")));
}

TEST_F(PairInstallTest, AFailurePartWayLeavesTheOldPair) {
  struct Case {
    const char* name;
    void (*breakIt)(const test::TempDir&);
    PairInstall expected;
  };
  const Case cases[] = {
      {"new key missing", [](const test::TempDir& d) { fs::remove(d.dir() + "work/privkey1.pem"); },
       PairInstall::keyFailed},
      {"new chain missing",
       [](const test::TempDir& d) { fs::remove(d.dir() + "work/fullchain1.pem"); },
       PairInstall::chainFailed},
      {"key's place is a directory",
       [](const test::TempDir& d) {
         fs::remove(d.dir() + "host/privkey.pem");
         // A file cannot be renamed onto a directory, not even by root, whom permission bits would
         // not stop.
         fs::create_directories(d.dir() + "host/privkey.pem/x");
       },
       PairInstall::keyFailed},
      // The chain's rename fails after the key's: the old key is put back.
      {"chain's place is a directory",
       [](const test::TempDir& d) {
         fs::remove(d.dir() + "host/fullchain.pem");
         fs::create_directories(d.dir() + "host/fullchain.pem/x");
       },
       PairInstall::chainFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a directory where SetUp writes a file, so both folders go
    // before SetUp lays the pairs out again.
    fs::remove_all(path("host"));
    fs::remove_all(path("work"));
    SetUp();
    c.breakIt(dir);
    EXPECT_EQ(install(), c.expected);
    if (fs::is_regular_file(path("host/privkey.pem"))) {
      EXPECT_EQ(read("host/privkey.pem"), "old key");
    }
    if (fs::is_regular_file(path("host/fullchain.pem"))) {
      EXPECT_EQ(read("host/fullchain.pem"), "old chain");
    }
    // A directory in a file's place still counts as a name, so this list holds for each case and
    // shows that no temporary copy stayed.
    EXPECT_EQ(hostFiles(), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
  }
}

TEST_F(PairInstallTest, AFirstPairIsInstalledOrNotAtAll) {
  fs::remove(path("host/fullchain.pem"));
  fs::remove(path("host/privkey.pem"));
  fs::create_directories(path("host/fullchain.pem/x"));
  EXPECT_EQ(install(), PairInstall::chainFailed);
  // There was no old key to put back, so the new key must be taken away again; a key without its
  // chain may not stay.
  EXPECT_EQ(hostFiles(), (std::vector<std::string>{"fullchain.pem"}));

  fs::remove_all(path("host/fullchain.pem"));
  // Nothing refills `work` here, so this success also shows that the failed try left both new
  // files in place.
  EXPECT_EQ(install(), PairInstall::installed);
  EXPECT_EQ(read("host/fullchain.pem"), "new chain");
  EXPECT_EQ(read("host/privkey.pem"), "new key");
}

}  // namespace
}  // namespace vorna::certs

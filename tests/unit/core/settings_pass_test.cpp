/*
 * Runs updateSettings and rebuildSiteRegistry against real temporary directories and checks the
 * tables they leave, the hooks they call and the lines they print. A test lays out site
 * directories, sometimes with a configuration file, runs one or more passes, then compares tables,
 * recorded hook calls and captured output. The last argument of updateSettings tells a start-up
 * pass (false) from a periodic one (true). The tables carry the configuration stamp and the
 * registered sites from one pass to the next, so the order of calls within a test matters.
 */
#include "core/settings_pass.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "support/test_support.hpp"

namespace vorna {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class SettingsPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joined to names as plain text (the reader hook gets startDir + configFile), so the value has
    // to end in a slash.
    tables.settings.startDir = dir.dir();
    tables.settings.configFile = "vorna.config";
    // A directory counts as a site when it holds a folder of this name: "a.com/@" gives a.com, and
    // "a.com/blog/@" inside it gives blog.a.com.
    tables.settings.contentFolder = "@";
    // New hosts log when their options are applied, so the order of lines can be checked.
    hooks.applyHostOptions = [this](SharedTables&, const std::string& site,
                                    const std::string& sub) {
      applied.emplace_back(site, sub);
      logLine("options " + hostKey(site, sub));
    };
  }
  void mkdir(const test::TempDir& root, const std::string& relative) {
    std::filesystem::create_directories(root.path() / relative);
  }
  void mkdir(const std::string& relative) { mkdir(dir, relative); }
  static std::string added(const std::string& host) {
    return "Site \"" + host + "\" added to filesystem and enabled on server.\n";
  }

  test::TempDir dir;
  SharedTables shared;
  // Bound to the tables inside `shared`, so `shared` must be declared first. Tests prepare and
  // inspect state through it directly, without read() or write().
  Tables& tables = test::unguarded(shared);
  SiteHooks hooks;
  // Pairs handed to applyHostOptions, in call order. It keeps growing from pass to pass unless a
  // test clears it.
  Pairs applied;
};

TEST_F(SettingsPass, FirstPassAppliesDefaultsOnce) {
  test::CaptureStdout capture;
  // A marker unlike the default of 100: if it turns into 100 the pass wrote the setting, if it
  // stays 555 the pass left it alone.
  tables.maxUriBytes = 555;
  updateSettings(shared, SiteHooks{}, false);
  EXPECT_EQ(tables.maxUriBytes, 100);
  EXPECT_EQ(tables.maxHeaderBytes, 1000);
  EXPECT_EQ(tables.maxBodyBytes, 3145728);
  EXPECT_EQ(tables.rateLimits, (RateLimits{10'000'000'000, 1'000'000'000, 50}));
  EXPECT_EQ(tables.timeouts.read, 5'000'000'000);
  EXPECT_EQ(tables.timeouts.readHeader, 1'000'000'000);
  EXPECT_EQ(tables.timeouts.write, 10'000'000'000);
  EXPECT_EQ(tables.timeouts.idle, 2'000'000'000);
  // Without a configuration file the stamp becomes 1, which differs from the 0 of tables whose
  // settings no pass has applied. The second pass compares equal and skips the defaults.
  EXPECT_EQ(tables.configStamp, 1);

  // Same stamp: nothing is applied again.
  tables.maxUriBytes = 555;
  updateSettings(shared, SiteHooks{}, true);
  EXPECT_EQ(tables.maxUriBytes, 555);
  EXPECT_EQ(capture.text(), "Default settings applied.\n");
}

TEST_F(SettingsPass, ConfigFileIsReadWhenItsStampChanges) {
  std::vector<std::string> reads;
  hooks.readSiteConfigFrom = [&reads](SharedTables&, const std::string& path) {
    reads.push_back(path);
  };
  test::CaptureStdout capture;
  dir.writeFile("vorna.config", "{}");
  updateSettings(shared, hooks, false);
  const std::int64_t first = tables.configStamp;
  // A real file gives a stamp above 1, so it can't be confused with the 1 that means "no file".
  EXPECT_GT(first, 1);
  updateSettings(shared, hooks, true);
  updateSettings(shared, hooks, true);
  // Three passes but one read, since the second and third found the stamp unchanged.
  EXPECT_EQ(reads, std::vector<std::string>{dir.dir() + "vorna.config"});

  // Touching the file makes the next pass read it again.
  std::filesystem::last_write_time(
      dir.path() / "vorna.config",
      std::filesystem::last_write_time(dir.path() / "vorna.config") + std::chrono::seconds(5));
  // The modification time was moved on by five seconds explicitly, so the stamp differs however
  // quickly the test runs.
  updateSettings(shared, hooks, true);
  EXPECT_EQ(reads.size(), 2u);
  EXPECT_NE(tables.configStamp, first);

  // A file that disappears: stamp 1, read once more, and the defaults line.
  std::filesystem::remove(dir.path() / "vorna.config");
  updateSettings(shared, hooks, true);
  EXPECT_EQ(tables.configStamp, 1);
  EXPECT_EQ(reads.size(), 3u);
  EXPECT_EQ(capture.text(),
            "Config file updated, readed and settings applied.\n"
            "Config file updated, readed and settings applied.\n"
            "Default settings applied.\n");
}

// With no readSiteConfigFrom hook there is nobody to hand the changed stamp to, and the pass puts
// the defaults back itself. The two values spoiled between the passes make that visible.
TEST_F(SettingsPass, WithoutAReaderAVanishedFileRestoresTheDefaults) {
  dir.writeFile("vorna.config", "{}");
  updateSettings(shared, SiteHooks{}, false);
  tables.maxUriBytes = 555;
  tables.timeouts.read = 7;
  std::filesystem::remove(dir.path() / "vorna.config");
  // Capturing starts after the first pass, so the line printed for the existing file is not part
  // of the comparison.
  test::CaptureStdout capture;
  updateSettings(shared, SiteHooks{}, true);
  EXPECT_EQ(tables.maxUriBytes, 100);
  EXPECT_EQ(tables.timeouts.read, 5'000'000'000);
  EXPECT_EQ(capture.text(), "Default settings applied.\n");
}

// A start directory that cannot be listed ends the pass before any settings are applied. The stamp
// stays 0, so the settings are not recorded as applied.
TEST_F(SettingsPass, UnlistableStartDirectoryStopsThePass) {
  tables.settings.startDir = dir.dir() + "missing/";
  test::CaptureStdout capture;
  updateSettings(shared, hooks, false);
  EXPECT_EQ(tables.timeouts, Timeouts{});
  EXPECT_EQ(tables.configStamp, 0);
  EXPECT_EQ(capture.text(), "Start dir: " + dir.dir() + "missing/ No such file or directory\n");

  // The removal of vanished sites has run before the listing failed.
  constructSite(tables, "example.com", "");
  tables.settings.startDir = "";
  test::CaptureStdout again;
  // The pass has to be periodic here: example.com has no directory, and a start-up pass would
  // leave it registered.
  updateSettings(shared, hooks, true);
  EXPECT_TRUE(tables.siteTree.empty());
  EXPECT_EQ(again.text(),
            "Site \"example.com\" deleted from filesystem and disabled on server.\n"
            "Start dir:  No such file or directory\n");
}

TEST_F(SettingsPass, DiscoveryRegistersDirectoriesInAscendingOrder) {
  // On disk "#" stands for "*". Five of these give no pair: "Upper.com" and "a.com/Bad" have
  // capitals, "noat.com" lacks its own "@" so its subdomain is not considered either, "a.com/x"
  // has no "@", and "a.com/@/@" would make the content folder a subdomain.
  for (const char* d : {"b.com/@", "a.com/@", "#.w.org/@", "Upper.com/@", "noat.com/sub/@",
                        "a.com/blog/@", "a.com/#/@", "a.com/x", "a.com/Bad/@", "a.com/@/@"}) {
    mkdir(d);
  }
  // Plain files are passed over by discovery, even one such as "plain.com" whose name would suit a
  // host.
  dir.writeFile("a.com/fullchain.pem", "chain");
  dir.writeFile("plain.com", "a file");
  test::CaptureStdout capture;
  updateSettings(shared, hooks, false);
  // "#.w.org" comes first because "#" sorts before letters. Within a site the root precedes its
  // subdomains, and "*" precedes "blog".
  const Pairs first = {
      {"*.w.org", ""}, {"a.com", ""}, {"a.com", "*"}, {"a.com", "blog"}, {"b.com", ""}};
  EXPECT_EQ(applied, first);
  // siteTree has one entry per site, so pairs are summed over the subdomains: 1 + 3 + 1 = 5,
  // matching one hostOptions entry per pair.
  std::size_t pairs = 0;
  for (const auto& [site, subdomains] : tables.siteTree) pairs += subdomains.size();
  EXPECT_EQ(pairs, first.size());
  EXPECT_EQ(tables.hostOptions.size(), first.size());
  EXPECT_TRUE(tables.hostOptions.count("*.a.com"));
  // The first pass prints no "added" line.
  EXPECT_EQ(capture.text(),
            "Default settings applied.\noptions *.w.org\noptions a.com\noptions *.a.com\n"
            "options blog.a.com\noptions b.com\n");

  // Later passes register only what is new, log each addition after its options, and leave
  // registered hosts as they are.
  tables.hostOptions["a.com"].redirectBareToWww = true;
  applied.clear();
  mkdir("c.com/@");
  mkdir("b.com/new/@");
  test::CaptureStdout later;
  updateSettings(shared, hooks, true);
  EXPECT_EQ(applied, (Pairs{{"b.com", "new"}, {"c.com", ""}}));
  EXPECT_EQ(later.text(),
            "options new.b.com\n" + added("new.b.com") + "options c.com\n" + added("c.com"));
  // The flag set by hand survives, which shows that a.com was not constructed again.
  EXPECT_TRUE(tables.hostOptions["a.com"].redirectBareToWww);
}

TEST_F(SettingsPass, OnlyPeriodicPassesRemoveVanishedSites) {
  mkdir("a.com/@");
  mkdir("a.com/blog/@");
  updateSettings(shared, hooks, false);
  std::filesystem::remove_all(dir.path() / "a.com/blog");
  // Another start-up pass: the blog directory is already gone, yet its pair stays registered.
  updateSettings(shared, hooks, false);
  EXPECT_TRUE(siteRegistered(tables, "a.com", "blog"));

  std::filesystem::remove_all(dir.path() / "a.com");
  test::CaptureStdout capture;
  updateSettings(shared, hooks, true);
  // Both directories have vanished by now, so each pair gets its own line although deleting the
  // root also takes the subdomain.
  EXPECT_TRUE(tables.siteTree.empty());
  EXPECT_TRUE(tables.hostOptions.empty());
  EXPECT_EQ(capture.text(),
            "Site \"a.com\" deleted from filesystem and disabled on server.\n"
            "Site \"blog.a.com\" deleted from filesystem and disabled on server.\n");
}

TEST_F(SettingsPass, SitesFromTheConfigurationKeepTheirOptions) {
  mkdir("a.com/@");
  mkdir("b.com/@");
  dir.writeFile("vorna.config", "{}");
  // Runs before discovery registers anything. The existence check registers a.com, so discovery
  // then finds it present and calls applyHostOptions for b.com alone, leaving the flag set here
  // untouched.
  hooks.readSiteConfigFrom = [](SharedTables& tables, const std::string&) {
    if (siteExistenceCheck(tables, "a.com", "")) {
      tables.write([](Tables& t) { t.hostOptions["a.com"].redirectWwwToBare = true; });
    }
  };
  updateSettings(shared, hooks, false);
  EXPECT_EQ(applied, (Pairs{{"b.com", ""}}));
  EXPECT_TRUE(tables.hostOptions["a.com"].redirectWwwToBare);
}

// The start directory is listed first, then the hook moves it. x.com was listed but is absent from
// the new directory, z.com is there but was not listed, so only y.com passes both steps. The next
// pass lists the new directory and finds z.com.
TEST_F(SettingsPass, NamesListedBeforeAMoveAreLookedUpUnderTheNewStartDirectory) {
  test::TempDir moved;
  mkdir("x.com/@");
  mkdir("y.com/@");
  mkdir(moved, "y.com/@");
  mkdir(moved, "z.com/@");
  dir.writeFile("vorna.config", "{}");
  hooks.readSiteConfigFrom = [&moved](SharedTables& tables, const std::string&) {
    tables.write([&moved](Tables& t) { t.settings.startDir = moved.dir(); });
  };
  updateSettings(shared, hooks, false);
  EXPECT_EQ(applied, (Pairs{{"y.com", ""}}));

  test::CaptureStdout capture;
  updateSettings(shared, hooks, true);
  EXPECT_EQ(applied, (Pairs{{"y.com", ""}, {"z.com", ""}}));
  // Searched for rather than compared whole: the new directory has no configuration file, so the
  // stamp changes again and this pass prints a settings line too.
  EXPECT_NE(capture.text().find(added("z.com")), std::string::npos);
}

TEST_F(SettingsPass, RebuildAfterANewSitesDirectoryKeepsOnlyWhatIsFoundThere) {
  mkdir("old.com/@");
  mkdir("old.com/www/@");
  updateSettings(shared, hooks, false);
  // Aliases, MIME types and headers belong to hosts and must go with them. The replacements,
  // response pages and denied addresses set after them belong to no host and must survive.
  tables.aliasTable["alias.com"] = "old.com";
  tables.hostMimes["old.com"]["md"] = "text/markdown";
  tables.hostHeaders["www.old.com"]["X-A"] = "1";
  tables.charReplacements["+"] = "%2B";
  tables.responsePages[404] = "gone";
  tables.deniedIps["192.0.2.1"] = 99;

  test::TempDir next;
  mkdir(next, "new.com/@");
  next.writeFile("vorna.config", "{}");
  std::vector<std::string> reads;
  int certificateClears = 0;
  // Records the order of the hooks: certificate requests are held before the configuration is read
  // and released after the swap.
  std::vector<std::string> bracket;
  hooks.readSiteConfigFrom = [&](SharedTables& aside, const std::string& path) {
    reads.push_back(path);
    // The new registry is built aside: requests meanwhile still find the old one whole.
    EXPECT_NE(&aside, &shared);
    EXPECT_TRUE(shared.read([](const Tables& t) {
      return siteRegistered(t, "old.com", "www") && t.hostMimes.at("old.com").contains("md");
    }));
    // A sign-in and a denial made meanwhile outlive the swap.
    shared.write([](Tables& t) {
      t.consoleSessions["key"] = 5;
      t.deniedIps["192.0.2.7"] = 7;
    });
    bracket.push_back("pass");
  };
  hooks.holdCertificateRequests = [&bracket] { bracket.push_back("hold"); };
  hooks.releaseCertificateRequests = [&] {
    // Released once the new registry is in force.
    EXPECT_TRUE(shared.read([](const Tables& t) { return siteRegistered(t, "new.com", ""); }));
    bracket.push_back("release");
  };
  hooks.clearCertificates = [&certificateClears](Tables& t) {
    // The registry is already empty under the same hold of the lock.
    EXPECT_TRUE(t.siteTree.empty());
    ++certificateClears;
  };
  // The rebuild takes the directory from the tables, so the setting is changed before the call.
  tables.settings.startDir = next.dir();

  test::CaptureStdout capture;
  rebuildSiteRegistry(shared, hooks);
  EXPECT_EQ(certificateClears, 1);
  EXPECT_EQ(reads, std::vector<std::string>{next.dir() + "vorna.config"});
  EXPECT_EQ(bracket, (std::vector<std::string>{"hold", "pass", "release"}));
  ASSERT_EQ(tables.siteTree.size(), 1u);
  EXPECT_TRUE(siteRegistered(tables, "new.com", ""));
  // Looked up with contains(), because operator[] would create the very entries that must be
  // absent.
  for (const char* gone : {"old.com", "www.old.com"}) {
    EXPECT_FALSE(tables.hostOptions.contains(gone)) << gone;
    EXPECT_FALSE(tables.hostMimes.contains(gone)) << gone;
    EXPECT_FALSE(tables.hostHeaders.contains(gone)) << gone;
    EXPECT_FALSE(tables.hostIndexes.contains(gone)) << gone;
    EXPECT_FALSE(tables.hostPreprocessors.contains(gone)) << gone;
  }
  EXPECT_TRUE(tables.aliasTable.empty());
  // The global lists stay as they were.
  EXPECT_EQ(tables.charReplacements.at("+"), "%2B");
  EXPECT_EQ(tables.responsePages.at(404), "gone");
  EXPECT_EQ(tables.deniedIps.at("192.0.2.1"), 99);
  // Written to `shared` while the configuration was being read, so a copy of these lists taken
  // when the rebuild began would lack it.
  EXPECT_EQ(tables.deniedIps.at("192.0.2.7"), 7);
  EXPECT_EQ(tables.consoleSessions.at("key"), 5);
  // Sites found by a rebuild are announced as in a periodic pass, but the old ones disappear
  // without a "deleted" line.
  EXPECT_EQ(capture.text(), "Config file updated, readed and settings applied.\noptions new.com\n" +
                                added("new.com"));
}

}  // namespace
}  // namespace vorna

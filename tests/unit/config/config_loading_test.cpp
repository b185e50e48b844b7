/*
 * Feeds real files to the configuration reader and checks what lands in the tables and what is
 * printed. The load helper writes a text into the temporary directory, reads it into the fixture's
 * tables and returns the output. The round-trip tests save tables first, then read the file into
 * fresh tables or back into the same ones. The last test goes through the settings pass, which
 * reaches the reader by a hook.
 */
#include "config/config_loading.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.hpp"
#include "config/config_document.hpp"
#include "config_test_tables.hpp"
#include "core/settings_pass.hpp"
#include "core/site_registry.hpp"
#include "support/test_support.hpp"

namespace vorna::config {
namespace {

class ConfigLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seedTables(tables, dir.dir());
    // A site or subdomain in the file is registered only if its directory exists, so both are made
    // here; "@" directly under the site stands for the root.
    for (const char* d : {"example.org/@", "example.org/www/@"}) {
      std::filesystem::create_directories(dir.path() / d);
    }
  }
  std::string path() const { return dir.dir() + "vorna.config"; }

  // The tables are not reset between calls, so a second load in one test starts from what the
  // first one left.
  std::string load(std::string_view content) {
    dir.writeFile("vorna.config", content);
    test::CaptureStdout out;
    readSiteConfigFrom(shared, path(), actions);
    return out.text();
  }

  test::TempDir dir;
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  ConfigActions actions;
};

TEST_F(ConfigLoading, SavedDocumentReadsBackIntoFreshTables) {
  constructSite(tables, "example.org", "");
  constructSite(tables, "example.org", "www");
  tables.siteTree["example.org"]["www"]["/old"] = "Sexample.org/new";
  // The quotes and the line break must be escaped on saving and restored on reading; page 404
  // below repeats this for response pages.
  tables.hostHeaders["example.org"]["X-A"] = "say \"hi\"\nthere";
  tables.hostMimes["www.example.org"]["txt"] = "text/plain";
  tables.hostIndexes["example.org"].insert("start.html");
  tables.aliasTable["alias.net"] = "www.example.org";
  tables.responsePages[404] = "a \"quoted\"\nline";
  tables.charReplacements[";"] = "-x-";
  // An hour ahead, so the denial is still in force when the file is read back.
  tables.deniedIps["203.0.113.7"] = unixSeconds() + 3600;
  tables.deniedIps["203.0.113.8"] = 5;  // expired: dropped on reading
  tables.maxUriBytes = 40;
  tables.rateLimits = {20 * kNanosPerSecond, 2 * kNanosPerSecond, 200};
  // Zero is a value of its own and must come back as zero, not as the default of 5s or, for the
  // header timeout, 1s.
  tables.timeouts.read = 0;
  tables.timeouts.readHeader = 0;
  tables.timeouts.idle = 1'500'000'000;
  ASSERT_TRUE(saveDefaultConfig(shared));

  // These tables know no site and hold only defaults, so whatever else is found in them afterwards
  // came from the file.
  SharedTables freshShared;
  Tables& fresh = test::unguarded(freshShared);
  test::seedTables(fresh, dir.dir());
  test::CaptureStdout out;
  readSiteConfigFrom(freshShared, path(), actions);
  EXPECT_EQ(out.text(), "");

  EXPECT_EQ(fresh.maxUriBytes, 40);
  EXPECT_EQ(fresh.rateLimits, tables.rateLimits);
  EXPECT_EQ(fresh.timeouts, tables.timeouts);
  EXPECT_EQ(fresh.responsePages, tables.responsePages);
  // Still a backslash followed by n: the round trip must not turn the pair into a line break.
  EXPECT_EQ(fresh.responsePages.at(0), "ZENVA Vorna\\n{VORNA_RESPONSE_CODE}");
  EXPECT_EQ(fresh.charReplacements, tables.charReplacements);
  EXPECT_EQ(fresh.deniedIps,
            (TextMap<std::int64_t>{{"203.0.113.7", tables.deniedIps["203.0.113.7"]}}));
  EXPECT_EQ(fresh.siteTree, tables.siteTree);
  EXPECT_EQ(fresh.hostHeaders, tables.hostHeaders);
  EXPECT_EQ(fresh.hostMimes, tables.hostMimes);
  EXPECT_EQ(fresh.hostIndexes, tables.hostIndexes);
  EXPECT_EQ(fresh.aliasTable, tables.aliasTable);
  // The saved file's own bytes come back when the loaded tables are saved again.
  EXPECT_EQ(createDefaultConfig(fresh, true, false).substr(0, 60),
            createDefaultConfig(tables, true, false).substr(0, 60));
}

TEST_F(ConfigLoading, ReadingTheSavedFileAgainChangesNothing) {
  constructSite(tables, "example.org", "");
  // Texts holding replacement sequences, and a custom replacement whose own text is one.
  tables.charReplacements["!"] = "-p-";
  // Turning replacements back while loading would make this "a!b ; c;d", and a second read could
  // then no longer match the snapshot. Texts from the file must be stored as they stand.
  tables.hostHeaders["example.org"]["X-B"] = "a-p-b -.- c;d";
  tables.hostMimes["example.org"]["txt"] = "text/plain";
  tables.siteTree["example.org"][""]["/from-p-"] = "S/to-.-x";
  tables.responsePages[404] = "gone -p- -,-";
  ASSERT_TRUE(saveDefaultConfig(shared));
  const std::string saved = createDefaultConfig(tables, true, false);
  // A copy, so the reads below cannot change what they are compared with.
  const Tables before = tables;

  // Read into the same running tables, twice, as the main loop does when the file's time
  // changes; then save again.
  for (int read = 1; read <= 2; ++read) {
    test::CaptureStdout out;
    readSiteConfigFrom(shared, path(), actions);
    EXPECT_EQ(tables.charReplacements, before.charReplacements) << read;
    EXPECT_EQ(tables.hostHeaders, before.hostHeaders) << read;
    EXPECT_EQ(tables.siteTree, before.siteTree) << read;
    EXPECT_EQ(tables.responsePages, before.responsePages) << read;
  }
  // Comparing the whole text also covers what the loop leaves out, such as the types and the
  // settings.
  EXPECT_EQ(createDefaultConfig(tables, true, false), saved);
}

TEST_F(ConfigLoading, InvalidDocumentsLogAndRestoreDefaults) {
  // In order: a byte order mark before the document, a trailing comma, an empty file, and text
  // after the end of the document.
  const char* invalid[] = {
      "\xEF\xBB\xBF{\".\":{\"MUB\":\"40\"}}",
      "{\".\":{\"MUB\":\"40\",}}",
      "",
      "{\".\":{\"MUB\":\"40\"}} x",
  };
  for (const char* content : invalid) {
    // 77 is neither the default of 100 nor the 40 in the texts, so the check below tells a reset
    // from a kept value and from a partly applied file.
    tables.maxUriBytes = 77;
    // Only the settings are reset by an invalid file. The denials must survive it, or a typing
    // error in the file would let denied addresses back in.
    tables.deniedIps["203.0.113.9"] = 9'999'999'999;
    EXPECT_EQ(load(content), "Config file: " + path() + " <nil>\n") << content;
    EXPECT_EQ(tables.maxUriBytes, kDefaultMaxUriBytes);
    EXPECT_TRUE(tables.deniedIps.contains("203.0.113.9"));
  }
  // A missing file restores the defaults without a line.
  tables.maxUriBytes = 77;
  test::CaptureStdout out;
  readSiteConfigFrom(shared, dir.dir() + "absent", actions);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(tables.maxUriBytes, kDefaultMaxUriBytes);
}

TEST_F(ConfigLoading, SettingsMissingMistypedOrRefusedFallBackToTheirDefaults) {
  // Neither value is a default, so a setting that merely kept its old value would be noticed.
  tables.maxHeaderBytes = 700;
  tables.timeouts.readHeader = 123;
  // Each setting stands for one case: MUB has the wrong type, CIL is not a number, RHT is absent,
  // and the others are accepted. A bad entry does not stop the ones beside it.
  load(
      R"({".":{"MUB":40,"MHB":"5000","MBB":"5000","RT":"2s","CIS":"200","CII":"2000","CIL":"x"}})");
  EXPECT_EQ(tables.maxUriBytes, kDefaultMaxUriBytes);  // a number, not a string
  EXPECT_EQ(tables.maxHeaderBytes, 5000);
  EXPECT_EQ(tables.maxBodyBytes, 5000);
  EXPECT_EQ(tables.timeouts.read, 2 * kNanosPerSecond);
  EXPECT_EQ(tables.timeouts.readHeader, 1 * kNanosPerSecond);  // absent: default, not kept
  EXPECT_EQ(tables.rateLimits.interval, 2 * kNanosPerSecond);  // CIS before CII
  EXPECT_EQ(tables.rateLimits.eventsPerInterval, 2000);
  EXPECT_EQ(tables.rateLimits.windowLife, kDefaultCIL);

  // A refused value resets to the default, not to the value before; an unchanged one stays.
  load(R"({".":{"MUB":"5000","MHB":"5000"}})");
  // MHB accepts the same 5000 that MUB refuses, so each of the two has its own bounds.
  EXPECT_EQ(tables.maxUriBytes, kDefaultMaxUriBytes);
  EXPECT_EQ(tables.maxHeaderBytes, 5000);
}

TEST_F(ConfigLoading, CredentialsInTheFileActLikeTheConsole) {
  // Seeding set the password to "secret", so P changes it in the middle of the read, before the
  // limit is applied.
  load(R"({".":{"P":"newpass","U":"boss","MUB":"40"}})");
  EXPECT_EQ(tables.settings.userName, "boss");
  EXPECT_EQ(tables.settings.password, "newpass");
  // Confirmed with the password as changed by the file's own "P".
  EXPECT_EQ(tables.maxUriBytes, 40);
}

TEST_F(ConfigLoading, SitesRegisterOnlyExistingDirectoriesAndLastDuplicateWins) {
  // Here "gone" and missing.org have no directory, txt appears twice, "@" is a text instead of an
  // object, and ";" comes wrapped as in the console view. None of this may keep the valid entries
  // from being applied.
  load(R"({"example.org":{"":{"$":{"txt":"text/plain","txt":"text/html"},"&":{"alias.net":""}},)"
       R"("www":{".":{"X-A":"1"}},"gone":{".":{"X-B":"1"}},"!":{"S":"1"}},)"
       R"("missing.org":{"":{".":{"X-C":"1"}}},"_":{"!":"-p-",";":{"f":"-.-"}},"@":"x"})");
  EXPECT_TRUE(siteRegistered(tables, "example.org", ""));
  EXPECT_TRUE(siteRegistered(tables, "example.org", "www"));
  EXPECT_FALSE(siteRegistered(tables, "example.org", "gone"));
  EXPECT_FALSE(tables.siteTree.contains("missing.org"));
  // The general sections sit beside the sites at the top level, so their names must not be taken
  // for sites.
  EXPECT_FALSE(tables.siteTree.contains("_"));
  EXPECT_EQ(tables.hostMimes["example.org"].at("txt"), "text/html");
  EXPECT_EQ(tables.hostHeaders["www.example.org"].at("X-A"), "1");
  EXPECT_EQ(tables.aliasTable.at("alias.net"), "example.org");
  EXPECT_EQ(tables.charReplacements.at("!"), "-p-");
  // The entry ends as plain text, without the {"f":...} wrapping.
  EXPECT_EQ(tables.charReplacements.at(";"), "-.-");
}

TEST_F(ConfigLoading, PassReadsTheFileThroughTheHook) {
  SiteHooks hooks;
  hooks.readSiteConfigFrom = configLoader();
  // Names www without its root; the subdomain is registered all the same, as the index check at
  // the end shows.
  dir.writeFile("vorna.config", R"({".":{"WT":"1m"},"example.org":{"www":{"-":{"a.html":""}}}})");
  test::CaptureStdout out;
  updateSettings(shared, hooks, false);
  // Compared as a whole, so a change to the wording has to be made here too.
  EXPECT_EQ(out.text(), "Config file updated, readed and settings applied.\n");
  EXPECT_EQ(tables.timeouts.write, 60 * kNanosPerSecond);
  EXPECT_TRUE(tables.hostIndexes["www.example.org"].contains("a.html"));
}

}  // namespace
}  // namespace vorna::config

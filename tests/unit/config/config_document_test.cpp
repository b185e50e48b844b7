/*
 * Pins the text form of the configuration and the way it reaches the disk. The fixture seeds
 * tables with start-up defaults and a temporary start directory; tests edit those tables directly
 * and compare the text built from them character by character. The save tests then look at the
 * file itself, its mode and its neighbours in that directory. The tables reference points into the
 * shared object, so an edit made through it is what a save sees.
 */
#include "config/config_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/durations.hpp"
#include "core/setting_defaults.hpp"
#include "core/startup.hpp"
#include "support/test_support.hpp"

namespace vorna {
namespace {

// Tables as start-up leaves them, with the settings at their defaults.
void seedDefaults(Tables& tables, const std::string& startDir) {
  test::CaptureStdout quiet;
  // The lookup gives a value for VORNA_DIR alone and reports every other name as unset, so no
  // variable of the machine running the tests comes in through it.
  initializeTables(
      tables,
      [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "VORNA_DIR") return startDir;
        return std::nullopt;
      },
      0);
  applyAllSettingDefaults(tables);
  // Set again after the defaults, so the tests can rely on exactly the directory passed in.
  tables.settings.startDir = startDir;
}

// Reads in binary so that the comparison sees the bytes as stored; a file that cannot be opened
// gives an empty string.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DurationText, WritesTheNotationTheParserReadsBack) {
  // Below a second the text stays in ms, even for 1'500 ns. From a minute up the smaller units are
  // written even when zero, so 900 s is 15m0s. The last value is 3600 + 120 + 3.25 seconds.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},
      {100'000'000, "100ms"},
      {1'500'000, "1.5ms"},
      {1'500, "0.0015ms"},
      {5'000'000'000, "5s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {900'000'000'000, "15m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'250'000'000, "1h2m3.25s"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(durationText(nanos), text);
    EXPECT_EQ(parseDuration(text), nanos) << text;
  }
}

TEST(DurationParse, AcceptsTheUnitsAndRefusesEverythingElse) {
  // A bare number passes only as "0"; "5" lacks a unit. The two byte pairs are the micro sign and
  // the Greek mu, both read as microseconds. INT64_MAX nanoseconds is the upper end, and one
  // nanosecond more is refused instead of wrapping round.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"-1s", -1'000'000'000},
      {"+2m30s", 150'000'000'000},
      {"300ms", 300'000'000},
      {"1us", 1'000},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"2562047h47m16.854775808s", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"1 s", std::nullopt},
      {"1d", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) EXPECT_EQ(parseDuration(text), nanos) << text;
}

TEST(ChangeChars, ReplacesEachTextInListOrder) {
  // The backslash goes first, so the escapes added later are not doubled again.
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  seedDefaults(tables, "/srv/");
  // The backslash and quote between a and b become four characters. With the quote replaced first,
  // its new backslash would be doubled too, giving five.
  EXPECT_EQ(escapeJson(tables, "a\\\"b\t\r\n\f\bc"), "a\\\\\\\"b\\t\\r\\n\\f\\bc");
  // Control characters without an entry in the list still give valid JSON.
  EXPECT_EQ(escapeJson(tables, std::string("x\x01y\x1f", 4)), "x\\u0001y\\u001f");
  // The first half of the list holds the texts to find and the second half their replacements: X
  // becomes YY and b becomes Z.
  EXPECT_EQ(changeChars(true, "aXbXc", {"X", "b", "YY", "Z"}), "aYYZYYc");
}

class ConfigDocument : public ::testing::Test {
 protected:
  void SetUp() override { seedDefaults(tables, dir.dir()); }

  // A site with its root and one subdomain, every section filled.
  void addSite() {
    tables.siteTree["example.org"][""] = {{"/old", "Sexample.org/new"}, {"/in", "N/out\"q"}};
    tables.siteTree["example.org"]["www"] = {{"/h", "Hhost/x"}};
    for (const char* host : {"example.org", "www.example.org"}) {
      tables.hostOptions[host];
      tables.hostIndexes[host];
      tables.hostHeaders[host];
      tables.hostMimes[host];
      tables.hostPreprocessors[host];
    }
    tables.hostMimes["example.org"]["txt"] = "text/plain";
    tables.hostHeaders["example.org"]["X-A"] = "v\"1";
    tables.hostPreprocessors["example.org"]["php"] = "C:\\php\\php-cgi.exe";
    tables.hostIndexes["example.org"] = {"index.html"};
    tables.aliasTable["alias.net"] = "example.org";
    tables.aliasTable["other.net"] = "www.example.org";
    // Written in the "!" section as S, C, W and E. R and A keep their defaults, so the output
    // shows "0" and an empty text for them.
    HostOptions& o = tables.hostOptions["example.org"];
    o.httpsCertificate = 2;
    o.certificateState = std::string("ok: done & more");
    o.redirectBareToWww = true;
    o.certificateEmail = "me@example.org";
  }

  test::TempDir dir;
  SharedTables shared;
  // Must stay below shared, because members are initialised in declaration order and this one
  // refers into it.
  Tables& tables = test::unguarded(shared);
};

TEST_F(ConfigDocument, DefaultDocumentHoldsTheListsAndSettingsInOrder) {
  // Limits are written as quoted strings and timeouts as duration texts. Page 0 holds a backslash
  // and the letter n, not a line break, which is why the backslash appears doubled.
  EXPECT_EQ(createDefaultConfig(tables, true, false),
            "{\"_\":{\"#\":\"-,-\",\"&\":\"-_-\",\";\":\"-.-\"},\"@\":{},"
            "\"#\":{\"0\":\"ZENVA Vorna\\\\n{VORNA_RESPONSE_CODE}\"},"
            "\".\":{\"M\":\"" +
                dir.dir() +
                "\",\"RT\":\"5s\",\"RHT\":\"1s\",\"WT\":\"10s\","
                "\"IT\":\"2s\",\"MUB\":\"100\",\"MHB\":\"1000\",\"MBB\":\"3145728\","
                "\"CIL\":\"1000\",\"CIS\":\"100\",\"CII\":\"50\"}}");
}

TEST_F(ConfigDocument, ConsoleViewMarksFixedEntriesAndShowsOnlyOptions) {
  addSite();
  tables.charReplacements["!"] = "-p-";
  tables.responsePages[404] = "nf";
  // Both flags are the reverse of those for the saved document. The site shrinks to its options,
  // and built-in entries come wrapped as {"f":...}, while the added "!" and 404 stay plain
  // strings.
  const std::string view = createDefaultConfig(tables, false, true);
  EXPECT_EQ(
      view.substr(0, view.find("\"@\"")),
      "{\"example.org\":{\"!\":{\"S\":\"2\",\"C\":\"ok%3A+done+%26+more\",\"R\":\"0\","
      "\"W\":\"1\",\"E\":\"me%40example.org\",\"A\":\"\"}},"
      "\"_\":{\"!\":\"-p-\",\"#\":{\"f\":\"-,-\"},\"&\":{\"f\":\"-_-\"},\";\":{\"f\":\"-.-\"}},");
  EXPECT_NE(view.find("\"#\":{\"0\":{\"f\":\"ZENVA Vorna\\\\n{VORNA_RESPONSE_CODE}\"},"
                      "\"404\":\"nf\"}"),
            std::string::npos);
}

TEST_F(ConfigDocument, SubdomainDataWritesEverySectionInOrder) {
  addSite();
  // Rewrites come out sorted by path, so /in precedes /old although it was added second. Indexes
  // and aliases have no value of their own and are written as keys with empty texts.
  EXPECT_EQ(createSubdomainData(tables, "example.org", ""),
            "{\"=\":{\"/in\":\"/out\\\"q\",\"/old\":\"https://example.org/new\"},"
            "\"$\":{\"txt\":\"text/plain\"},\".\":{\"X-A\":\"v\\\"1\"},"
            "\"?\":{\"php\":\"C:\\\\php\\\\php-cgi.exe\"},\"-\":{\"index.html\":\"\"},"
            "\"&\":{\"alias.net\":\"\"},\"!\":{\"S\":\"2\",\"C\":\"ok%3A+done+%26+more\","
            "\"R\":\"0\",\"W\":\"1\",\"E\":\"me%40example.org\",\"A\":\"\"}}");
  // The short form gives the root its aliases and options but www its options alone.
  // createSiteSettingsList returns a member without outer braces, so it can be joined in here.
  EXPECT_EQ(createSubdomainsList(tables, false, "example.org"),
            "{\"\":{\"&\":{\"alias.net\":\"\"}," + createSiteSettingsList(tables, "example.org") +
                "},\"www\":{\"!\":{\"S\":\"0\",\"C\":\"0\",\"R\":\"0\",\"W\":\"0\",\"E\":\"\","
                "\"A\":\"\"}}}");
  EXPECT_NE(createSubdomainsList(tables, true, "example.org")
                .find("\"www\":{\"=\":{\"/h\":\"http://host/x\"}"),
            std::string::npos);
}

TEST_F(ConfigDocument, SaveWritesTheDocumentWithOwnerOnlyPermissions) {
  const auto path = dir.path() / "vorna.config";
  ASSERT_TRUE(saveDefaultConfig(shared));
  EXPECT_EQ(readAll(path), createDefaultConfig(tables, true, false));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second save replaces the content, keeps the mode the operator gave the file, and leaves
  // no temporary file behind.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Differs from the default of 100, so finding 40 in the file proves that the second save wrote
  // new content.
  tables.maxUriBytes = 40;
  ASSERT_TRUE(saveDefaultConfig(shared));
  EXPECT_NE(readAll(path).find("\"MUB\":\"40\""), std::string::npos);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Counts the directory's entries; a temporary file left beside vorna.config would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A crash between mkstemp and the rename leaves vorna.config.XXXXXX behind; start-up removes
// exactly those, and nothing that only resembles them.
TEST_F(ConfigDocument, LeftoversOfAnInterruptedSaveAreRemoved) {
  const char* removed[] = {"vorna.config.a1B2c3", "vorna.config.XXXXXX", "vorna.config.000000"};
  // Each name misses the pattern in one way: no suffix, five or seven characters instead of six, a
  // dash or dot inside the suffix, no dot before it, or a different beginning.
  const char* kept[] = {"vorna.config",         "vorna.config.a1B2c",  "vorna.config.a1B2c34",
                        "vorna.config.ab-c12",  "vorna.config.ab.c12", "vorna.configXa1B2c3",
                        "xvorna.config.a1B2c3", "other.config.a1B2c3"};
  for (const char* name : removed) dir.writeFile(name, "{}");
  for (const char* name : kept) dir.writeFile(name, "{}");
  // A directory under the pattern is not a file a save left.
  std::filesystem::create_directory(dir.path() / "vorna.config.Dir123");
  removeConfigLeftovers(shared);
  for (const char* name : removed) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "vorna.config.Dir123"));
}

TEST_F(ConfigDocument, SaveFailureIsLoggedAndReported) {
  // The directory does not exist, and the save is expected to fail there.
  tables.settings.startDir = dir.dir() + "missing/";
  test::CaptureStdout out;
  EXPECT_FALSE(saveDefaultConfig(shared));
  EXPECT_TRUE(out.text().starts_with("Saving config file: ")) << out.text();
  EXPECT_EQ(out.text().back(), '\n');
}

}  // namespace
}  // namespace vorna

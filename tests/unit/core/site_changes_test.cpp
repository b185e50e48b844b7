// The watched pass against the full one. After each change on disk, in the settings or in the
// registry, a periodic pass that examines only what its watches report must leave the registry
// as a pass that examines every directory does, and print the same lines.
#include "core/site_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "base/log.hpp"
#include "core/settings_pass.hpp"
#include "core/site_registry.hpp"
#include "support/test_support.hpp"

namespace vorna {
namespace {

namespace fs = std::filesystem;

// What a pass leaves behind that the comparison looks at: every registered pair and the keys of
// every per-host table.
std::string registryOf(const Tables& t) {
  std::ostringstream out;
  for (const auto& [site, subdomains] : t.siteTree) {
    for (const auto& entry : subdomains) out << "pair " << hostKey(site, entry.first) << "\n";
  }
  const auto keys = [&out](const char* table, const auto& map) {
    for (const auto& entry : map) out << table << " " << entry.first << "\n";
  };
  keys("options", t.hostOptions);
  keys("indexes", t.hostIndexes);
  keys("headers", t.hostHeaders);
  keys("mimes", t.hostMimes);
  keys("preprocessors", t.hostPreprocessors);
  keys("alias", t.aliasTable);
  return out.str();
}

// Standard error's lines without their date and time.
std::string withoutStamps(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::string out;
  while (std::getline(in, line)) out += line.substr(std::min<std::size_t>(20, line.size())) + "\n";
  return out;
}

struct PassOutput {
  std::string out;
  std::string err;
};

// One set of tables with its own passes; `changes` is null for the full pass.
struct Replica {
  explicit Replica(bool watched) : changes(watched ? new SiteChanges : nullptr) {}
  SharedTables shared;
  Tables& tables = test::unguarded(shared);
  std::unique_ptr<SiteChanges> changes;

  PassOutput pass(const SiteHooks& hooks, bool periodic = true) {
    PassOutput result;
    {
      test::CaptureStdout out;
      test::CaptureStderr err;
      updateSettings(shared, hooks, periodic, changes.get());
      result = {out.text(), withoutStamps(err.text())};
    }
    return result;
  }
};

class WatchedPass;
using Step = std::function<void(WatchedPass&)>;

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool needsPermissionChecks = false;  // skipped where permissions do not bind (root)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WatchedPass : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    for (const char* d :
         {"a.com/@", "a.com/blog/@", "a.com/shop/@", "a.com/www", "#.w.org/@", "#.w.org/#/@",
          "b.org/@", "c.net/@", "Upper.com/@", "nocontent.org/blog/@", "d.net/@"}) {
      mkdir(d);
    }
    dir.writeFile("a.com/@/index.html", "a");
    dir.writeFile("c.net/fullchain.pem", "chain");
    dir.writeFile("f.com", "a file where a site may come");
    for (Replica* r : replicas()) settle(*r, dir.dir());
    // New hosts print a line when their options are applied, so the order of lines counts too.
    hooks.applyHostOptions = [](SharedTables&, const std::string& site, const std::string& sub) {
      logLine("options " + hostKey(site, sub));
    };
    // Reading the configuration file applies what `onConfig` says, to whichever tables read it.
    hooks.readSiteConfigFrom = [this](SharedTables& tables, const std::string&) {
      if (onConfig) onConfig(tables);
    };
    for (Replica* r : replicas()) r->pass(hooks, false);
    for (Replica* r : replicas()) r->pass(hooks);
    ASSERT_TRUE(watched.changes->watching());
    ASSERT_TRUE(watched.changes->pending().empty()) << *watched.changes->pending().begin();
  }

  void TearDown() override {
    // Whatever a case took away, so that the temporary directories can go.
    for (const fs::path& p : fs::recursive_directory_iterator(
             dir.path(), fs::directory_options::skip_permission_denied)) {
      ::chmod(p.c_str(), 0755);
    }
    ::chmod(dir.path().c_str(), 0755);
  }

  static void settle(Replica& r, const std::string& startDir) {
    r.tables.settings.startDir = startDir;
    r.tables.settings.configFile = "vorna.config";
    r.tables.settings.contentFolder = "@";
  }

 public:
  std::vector<Replica*> replicas() { return {&watched, &full}; }
  void mkdir(const std::string& relative) { fs::create_directories(dir.path() / relative); }
  void remove(const std::string& relative) { fs::remove_all(dir.path() / relative); }
  void rename(const std::string& from, const std::string& to) {
    fs::rename(dir.path() / from, dir.path() / to);
  }
  // Applies `f` to the tables of both passes.
  void inBoth(const std::function<void(SharedTables&)>& f) {
    for (Replica* r : replicas()) f(r->shared);
  }
  // A new configuration file, whose reading applies `f`.
  void configure(std::function<void(SharedTables&)> f) {
    onConfig = std::move(f);
    dir.writeFile("vorna.config", "{}");
    // A modification time no earlier reading has seen.
    fs::last_write_time(dir.path() / "vorna.config",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
  }

  test::TempDir dir;
  test::TempDir other;
  Replica watched{true};
  Replica full{false};
  SiteHooks hooks;
  std::function<void(SharedTables&)> onConfig;
};

TEST_P(WatchedPass, FindsWhatTheFullPassFinds) {
  const Case& c = GetParam();
  if (c.needsPermissionChecks && ::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the superuser";
  }
  int step = 0;
  for (const Step& change : c.steps) {
    ++step;
    change(*this);
    const PassOutput fullOutput = full.pass(hooks);
    const PassOutput watchedOutput = watched.pass(hooks);
    EXPECT_EQ(watchedOutput.out, fullOutput.out) << "step " << step;
    EXPECT_EQ(watchedOutput.err, fullOutput.err) << "step " << step;
    EXPECT_EQ(registryOf(watched.tables), registryOf(full.tables)) << "step " << step;
  }
  // Once more with nothing changed: neither pass finds anything new, and both say the same
  // about what stays (a directory that cannot be listed is reported on every pass).
  const PassOutput fullOutput = full.pass(hooks);
  const PassOutput watchedOutput = watched.pass(hooks);
  EXPECT_EQ(watchedOutput.out, fullOutput.out);
  EXPECT_EQ(watchedOutput.err, fullOutput.err);
  EXPECT_EQ(registryOf(watched.tables), registryOf(full.tables));
}

const Case kCases[] = {
    {"AddSite", {[](WatchedPass& p) { p.mkdir("e.com/@"); }}},
    {"RemoveSite", {[](WatchedPass& p) { p.remove("b.org"); }}},
    {"AddSubdomain", {[](WatchedPass& p) { p.mkdir("a.com/new/@"); }}},
    {"RemoveSubdomain", {[](WatchedPass& p) { p.remove("a.com/shop"); }}},
    // The directory comes first; its content folder, made after the pass watched it, later.
    {"SubdomainContentFolderComesLater",
     {[](WatchedPass& p) { p.mkdir("a.com/late"); },
      [](WatchedPass& p) { p.mkdir("a.com/late/@"); },
      [](WatchedPass& p) { p.mkdir("a.com/www/@"); }}},
    {"RemoveContentFolder", {[](WatchedPass& p) { p.remove("a.com/@"); }}},
    {"ReplaceContentFolderWithAFile", {[](WatchedPass& p) {
       p.remove("c.net/@");
       p.dir.writeFile("c.net/@", "not a directory");
     }}},
    {"ReplaceSubdomainContentFolderWithAFile", {[](WatchedPass& p) {
       p.remove("a.com/blog/@");
       p.dir.writeFile("a.com/blog/@", "not a directory");
     }}},
    // Listing fails with another error than "not there": the pairs stay, one line on standard
    // error on every pass; then the site is readable again.
    {"SiteDirectoryUnreadable",
     {[](WatchedPass& p) { ::chmod((p.dir.path() / "a.com").c_str(), 0); }, [](WatchedPass&) {},
      [](WatchedPass& p) { ::chmod((p.dir.path() / "a.com").c_str(), 0755); }},
     true},
    {"ContentFolderUnreadable",
     {[](WatchedPass& p) { ::chmod((p.dir.path() / "a.com/blog/@").c_str(), 0); }},
     true},
    // Discovery only looks a subdomain's content folder up; the check of the next pass opens it.
    {"NewSubdomainWithUnreadableContentFolder",
     {[](WatchedPass& p) {
        p.mkdir("a.com/locked/@");
        ::chmod((p.dir.path() / "a.com/locked/@").c_str(), 0);
      },
      [](WatchedPass&) {}},
     true},
    // The same kind of failure where permissions do not bind: a content folder that is a link
    // to itself cannot be opened (ELOOP).
    {"ContentFolderLinkLoop",
     {[](WatchedPass& p) {
        p.remove("b.org/@");
        fs::create_symlink("@", p.dir.path() / "b.org/@");
      },
      [](WatchedPass&) {},
      [](WatchedPass& p) {
        p.remove("b.org/@");
        p.mkdir("b.org/@");
      }}},
    {"RenameSite", {[](WatchedPass& p) { p.rename("c.net", "e.net"); }}},
    {"RenameSubdomainToAnotherSite",
     {[](WatchedPass& p) { p.rename("a.com/shop", "b.org/shop"); }}},
    // Another directory in the place of one: by removing and making it again, and by renaming
    // a prepared one over the old name.
    {"ReplaceSiteDirectory",
     {[](WatchedPass& p) {
        p.remove("a.com");
        p.mkdir("a.com/@");
        p.mkdir("a.com/other/@");
      },
      [](WatchedPass& p) {
        p.mkdir("prepared/@");
        p.mkdir("prepared/more/@");
        p.remove("b.org");
        p.rename("prepared", "b.org");
      }}},
    {"WildcardSiteAndSubdomain",
     {[](WatchedPass& p) {
        p.mkdir("#.x.net/@");
        p.mkdir("#.x.net/#/@");
        p.mkdir("#.x.net/Bad/@");
      },
      [](WatchedPass& p) { p.remove("#.w.org/#"); }}},
    {"FileBecomesSite", {[](WatchedPass& p) {
       p.remove("f.com");
       p.mkdir("f.com/@");
     }}},
    {"NamesThatAreNoHosts", {[](WatchedPass& p) {
       p.mkdir("Caps.com/@");
       p.mkdir("b.org/Caps/@");
       p.mkdir("-bad.com/@");
     }}},
    // A site directory that is a link to a directory elsewhere: what changes there is found too.
    {"SiteDirectoryIsALink",
     {[](WatchedPass& p) {
        fs::create_directories(p.other.path() / "linked/@");
        fs::create_directory_symlink(p.other.path() / "linked", p.dir.path() / "linked.org");
      },
      [](WatchedPass& p) { fs::create_directories(p.other.path() / "linked/sub/@"); },
      [](WatchedPass& p) { fs::remove_all(p.other.path() / "linked/@"); }}},
    {"ContentFolderIsALink",
     {[](WatchedPass& p) {
        fs::create_directories(p.other.path() / "content");
        p.remove("d.net/@");
        fs::create_directory_symlink(p.other.path() / "content", p.dir.path() / "d.net/@");
      },
      [](WatchedPass& p) { fs::remove_all(p.other.path() / "content"); }}},
    {"ContentFolderSettingChanges",
     {[](WatchedPass& p) {
        p.mkdir("b.org/www");
        p.inBoth([](SharedTables& t) {
          t.write([](Tables& tables) { tables.settings.contentFolder = "www"; });
        });
      },
      [](WatchedPass& p) { p.mkdir("c.net/www"); }}},
    {"ConfigurationChangesContentFolder",
     {[](WatchedPass& p) {
        p.mkdir("d.net/www");
        p.configure([](SharedTables& t) {
          t.write([](Tables& tables) { tables.settings.contentFolder = "www"; });
        });
      },
      [](WatchedPass& p) { p.mkdir("e.com/www"); }}},
    // The names listed before the move are looked up under the new directory, in both passes.
    {"ConfigurationMovesStartDirectory",
     {[](WatchedPass& p) {
        fs::create_directories(p.other.path() / "b.org/@");
        fs::create_directories(p.other.path() / "new.org/@");
        const std::string moved = p.other.dir();
        p.configure([moved](SharedTables& t) {
          t.write([&moved](Tables& tables) { tables.settings.startDir = moved; });
        });
      },
      [](WatchedPass& p) { fs::create_directories(p.other.path() / "later.org/@"); }}},
    {"StartDirectorySettingChanges",
     {[](WatchedPass& p) {
        fs::create_directories(p.other.path() / "z.org/@");
        const std::string moved = p.other.dir();
        p.inBoth([&moved](SharedTables& t) {
          t.write([&moved](Tables& tables) { tables.settings.startDir = moved; });
        });
      },
      [](WatchedPass& p) { fs::remove_all(p.other.path() / "z.org/@"); }}},
    // The registry changed by others: a pair removed whose directories stay is found again; a
    // pair registered outside discovery (the root has no content folder) is checked.
    {"PairRemovedFromTheRegistry", {[](WatchedPass& p) {
       p.inBoth([](SharedTables& t) {
         t.write([](Tables& tables) { deleteSite(tables, SiteHooks{}, "a.com", "blog"); });
       });
     }}},
    {"PairRegisteredOutsideDiscovery",
     {[](WatchedPass& p) {
        p.inBoth(
            [](SharedTables& t) { ASSERT_TRUE(siteExistenceCheck(t, "nocontent.org", "blog")); });
      },
      [](WatchedPass& p) { p.remove("nocontent.org/blog/@"); }}},
    // Registered by the console, whose directory making failed or was undone.
    {"PairRegisteredWithoutDirectories", {[](WatchedPass& p) {
       p.inBoth([](SharedTables& t) {
         t.write([](Tables& tables) {
           constructSite(tables, "ghost.com", "");
           constructSite(tables, "b.org", "ghost");
         });
       });
     }}},
    // A pass at start-up sets the watches up afresh without checking the pairs registered
    // already: the next periodic pass checks them.
    {"StartUpPassBetween", {[](WatchedPass& p) {
       p.remove("a.com/@");
       p.remove("b.org");
       test::CaptureStdout startUpLines;
       for (Replica* r : p.replicas()) r->pass(p.hooks, false);
     }}},
    {"StartDirectoryReplaced", {[](WatchedPass& p) {
       p.rename("", "../" + p.other.path().filename().string() + "/old");
       fs::create_directories(p.dir.path() / "b.org/@");
       fs::create_directories(p.dir.path() / "fresh.org/@");
     }}},
    {"RegistryRebuilt", {[](WatchedPass& p) {
       p.mkdir("e.com/@");
       test::CaptureStdout rebuildLines;
       p.inBoth([&p](SharedTables& t) { rebuildSiteRegistry(t, p.hooks); });
     }}},
};

INSTANTIATE_TEST_SUITE_P(Changes, WatchedPass, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// More events than the queue holds: the queue overflows, the changes made after the overflow
// reach no watch, and the pass must examine everything to find them.
TEST_F(WatchedPass, QueueOverflowFallsBackToTheFullPass) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  for (int i = 0; i <= limit; ++i) {
    std::ofstream(dir.path() / ("Flood" + std::to_string(i)));
  }
  remove("b.org");
  mkdir("e.com/@");
  mkdir("a.com/late/@");
  const PassOutput fullOutput = full.pass(hooks);
  const PassOutput watchedOutput = watched.pass(hooks);
  EXPECT_NE(fullOutput.out.find("Site \"e.com\" added"), std::string::npos) << fullOutput.out;
  EXPECT_EQ(watchedOutput.out, fullOutput.out);
  EXPECT_EQ(registryOf(watched.tables), registryOf(full.tables));
  // Watching again, with nothing left to examine.
  EXPECT_TRUE(watched.changes->watching());
  EXPECT_TRUE(watched.changes->pending().empty());
}

// A quiet pass leaves nothing pending; a change names just the site it touched.
TEST_F(WatchedPass, OnlyTheChangedSiteIsPending) {
  mkdir("a.com/new/@");
  ::chmod((dir.path() / "b.org/@").c_str(), 0700);
  EXPECT_TRUE(watched.changes->resume(dir.dir(), "@"));
  EXPECT_EQ(watched.changes->pending(), (std::set<std::string>{"a.com", "b.org"}));
  // A site whose directory is a link is examined on every pass.
  fs::create_directories(other.path() / "linked/@");
  fs::create_directory_symlink(other.path() / "linked", dir.path() / "linked.org");
  watched.pass(hooks);
  watched.pass(hooks);
  EXPECT_EQ(watched.changes->pending(), (std::set<std::string>{"linked.org"}));
}

}  // namespace
}  // namespace vorna

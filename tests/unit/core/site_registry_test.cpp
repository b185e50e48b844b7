/*
 * Checks how site pairs are registered, verified against the disk and removed. A pair is a site
 * and a subdomain, with an empty subdomain for the site's root; together they form the host name
 * that keys the per-host tables, which must be filled and emptied in step with siteTree.
 * constructSite and deleteSite work on plain tables, while the directory checks take SharedTables
 * and look under the start directory. Several tests register pairs directly, so that registry and
 * disk disagree before a check runs.
 */
#include "core/site_registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.hpp"

namespace vorna {
namespace {

class SiteRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    tables.settings.startDir = dir.dir();
    tables.settings.contentFolder = "@";
  }
  void mkdir(const std::string& relative) {
    std::filesystem::create_directories(dir.path() / relative);
  }
  // Takes the whole subtree, so removing a subdomain's directory removes its content folder too.
  void rmdir(const std::string& relative) { std::filesystem::remove_all(dir.path() / relative); }
  // Tells in how many of the five per-host tables a host has an entry: 5 when fully registered, 0
  // when fully removed. count() is used because it adds nothing to the maps it asks.
  std::size_t perHostEntries(const std::string& host) const {
    return tables.hostOptions.count(host) + tables.hostIndexes.count(host) +
           tables.hostHeaders.count(host) + tables.hostMimes.count(host) +
           tables.hostPreprocessors.count(host);
  }

  test::TempDir dir;
  SharedTables shared;
  // Refers into `shared`, which therefore has to be declared before it.
  Tables& tables = test::unguarded(shared);
};

TEST_F(SiteRegistry, ConstructSiteGivesEmptyTablesAndRegistrationValues) {
  // The alias names a host that is not registered yet. Constructing that host, even twice, must
  // leave it in place.
  tables.aliasTable["old.net"] = "blog.example.com";
  constructSite(tables, "example.com", "blog");
  EXPECT_TRUE(siteRegistered(tables, "example.com", "blog"));
  // Registering a subdomain creates the site's entry in siteTree but does not register the root
  // pair.
  EXPECT_FALSE(siteRegistered(tables, "example.com", ""));
  EXPECT_EQ(perHostEntries("blog.example.com"), 5u);

  // Leftovers in several tables, so that the second constructSite is seen to reset a registered
  // pair rather than keep it.
  tables.siteTree["example.com"]["blog"]["/a"] = "N/b";
  tables.hostHeaders["blog.example.com"]["X-A"] = "1";
  tables.hostOptions["blog.example.com"].redirectBareToWww = true;
  tables.hostOptions["blog.example.com"].certificateState = std::string("outcome");
  constructSite(tables, "example.com", "blog");
  EXPECT_TRUE(tables.siteTree["example.com"]["blog"].empty());
  EXPECT_TRUE(tables.hostHeaders["blog.example.com"].empty());
  const HostOptions& o = tables.hostOptions["blog.example.com"];
  EXPECT_EQ(o.httpsCertificate, 0);
  // A variant compares equal only if the same alternative is held, so the reset must go back to
  // the bool false and not just empty the text.
  EXPECT_EQ(o.certificateState, (std::variant<bool, std::string>(false)));
  EXPECT_FALSE(o.redirectWwwToBare);
  EXPECT_FALSE(o.redirectBareToWww);
  EXPECT_EQ(o.certificateEmail, "");
  EXPECT_EQ(o.certificateAdapter, "");
  EXPECT_EQ(tables.aliasTable.at("old.net"), "blog.example.com");
}

TEST_F(SiteRegistry, DeleteSiteRemovesHostsAliasesAndCertificatesFirst) {
  // Gives the hosts "*.example.com", "blog.*.example.com" and "*.*.example.com": the subdomain is
  // put in front of a site name that itself starts with a wildcard.
  for (const char* sub : {"", "blog", "*"}) constructSite(tables, "*.example.com", sub);
  constructSite(tables, "other.org", "");
  tables.hostOptions["blog.*.example.com"].httpsCertificate = 2;
  tables.aliasTable = {
      {"a.net", "*.example.com"}, {"b.net", "blog.*.example.com"}, {"c.net", "other.org"}};

  // The certificate hook sees each host's options still in place.
  std::vector<std::pair<std::string, std::int64_t>> removed;
  SiteHooks hooks;
  hooks.deleteCertificate = [&removed](Tables& t, const std::string& host) {
    auto it = t.hostOptions.find(host);
    // Records -1 if the options are already gone, so the 2 and 0 expected below prove that the
    // hook runs before the per-host tables are cleared.
    removed.emplace_back(host, it == t.hostOptions.end() ? -1 : it->second.httpsCertificate);
  };

  deleteSite(tables, hooks, "*.example.com", "blog");
  EXPECT_EQ(removed, (decltype(removed){{"blog.*.example.com", 2}}));
  EXPECT_FALSE(siteRegistered(tables, "*.example.com", "blog"));
  EXPECT_TRUE(siteRegistered(tables, "*.example.com", ""));
  EXPECT_EQ(perHostEntries("blog.*.example.com"), 0u);
  EXPECT_EQ(tables.aliasTable.count("b.net"), 0u);
  // Only the alias of the deleted host went; those of the root and of other.org remain.
  EXPECT_EQ(tables.aliasTable.size(), 2u);

  removed.clear();
  // An empty subdomain removes the whole site. The hook is called for the root and then for "*",
  // but not for "blog", which was deleted above.
  deleteSite(tables, hooks, "*.example.com", "");
  EXPECT_EQ(removed, (decltype(removed){{"*.example.com", 0}, {"*.*.example.com", 0}}));
  EXPECT_EQ(tables.siteTree.count("*.example.com"), 0u);
  EXPECT_EQ(perHostEntries("*.example.com") + perHostEntries("*.*.example.com"), 0u);
  EXPECT_EQ(tables.aliasTable, (TextMap<std::string>{{"c.net", "other.org"}}));
  EXPECT_EQ(perHostEntries("other.org"), 5u);

  // Without hooks, removal still works.
  deleteSite(tables, SiteHooks{}, "other.org", "");
  EXPECT_TRUE(tables.siteTree.empty());
  EXPECT_TRUE(tables.hostOptions.empty());
}

TEST_F(SiteRegistry, DirectoryCheckMessages) {
  mkdir("example.com/@");
  mkdir("example.com/blog/@");
  // Exists without a content folder, as does bare.org below, to reach the message about missing
  // content rather than the one about a missing directory.
  mkdir("example.com/shop");
  mkdir("bare.org");
  mkdir("#.test.org/@");
  mkdir("#.test.org/blog/@");
  mkdir("nocontent.org/blog/@");
  struct Case {
    std::string site, subdomain;
    std::string message;
  };
  // The expected messages follow the order of the checks: name, then site directory, then content
  // folder. "Example.com" does not exist either, yet it is reported for its name. Paths in
  // messages use the form on disk, so site "*.missing.com" with "x" appears as "#.missing.com/x".
  const Case cases[] = {
      {"example.com", "", "Directorio de sitio procesado"},
      {"example.com", "blog", "Directorio de sitio procesado"},
      {"*.test.org", "", "Directorio de sitio procesado"},
      {"*.test.org", "blog", "Directorio de sitio procesado"},
      // A subdomain's check does not look at the root's content directory.
      {"nocontent.org", "blog", "Directorio de sitio procesado"},
      {"Example.com", "", "Nombre incorrecto de directorio de sitio"},
      {"example.com", "Blog", "Nombre incorrecto de directorio de sitio"},
      {"example.com", "a.*", "Nombre incorrecto de directorio de sitio"},
      {"missing.com", "", "Directorio de sitio inexistente: missing.com"},
      {"*.missing.com", "x", "Directorio de sitio inexistente: #.missing.com/x"},
      {"bare.org", "", "Directorio de contenido de sitio inexistente: bare.org/@"},
      {"example.com", "shop", "Directorio de contenido de sitio inexistente: example.com/shop/@"},
  };
  for (const auto& c : cases) {
    auto [ok, message] = siteDirectoryCheck(shared, false, c.site, c.subdomain);
    EXPECT_EQ(message, c.message) << c.site << " " << c.subdomain;
    EXPECT_EQ(ok, c.message == "Directorio de sitio procesado") << c.site << " " << c.subdomain;
  }
  EXPECT_TRUE(tables.siteTree.empty()) << "create off registers nothing";
}

TEST_F(SiteRegistry, ExistenceCheckRegistersOnlyWhatPasses) {
  mkdir("example.com/@");
  mkdir("example.com/blog");
  EXPECT_TRUE(siteExistenceCheck(shared, "example.com", ""));
  EXPECT_TRUE(siteRegistered(tables, "example.com", ""));
  // The directory is there but has no "@" inside, so the check fails and nothing is registered.
  EXPECT_FALSE(siteExistenceCheck(shared, "example.com", "blog"));
  EXPECT_FALSE(siteRegistered(tables, "example.com", "blog"));

  // A registered pair keeps its tables when checked again.
  tables.hostOptions["example.com"].redirectWwwToBare = true;
  EXPECT_TRUE(siteExistenceCheck(shared, "example.com", ""));
  EXPECT_TRUE(tables.hostOptions["example.com"].redirectWwwToBare);
}

TEST_F(SiteRegistry, CheckSitesRemovesVanishedPairsWithOneLineEach) {
  for (const char* d : {"example.com/@", "example.com/blog/@", "example.com/shop/@", "keep.org/@",
                        "keep.org/gone/@"}) {
    mkdir(d);
  }
  // Registered directly rather than by discovery, so the registry holds these pairs whatever the
  // disk says later.
  for (const char* sub : {"", "blog", "shop"}) constructSite(tables, "example.com", sub);
  constructSite(tables, "keep.org", "");
  constructSite(tables, "keep.org", "gone");

  // The root's content and one subdomain directory go; "shop" stays on disk but goes with its
  // site, without a line of its own.
  rmdir("example.com/@");
  rmdir("example.com/blog");
  rmdir("keep.org/gone/@");
  test::CaptureStdout capture;
  checkSites(shared, SiteHooks{});
  std::string out = capture.text();
  EXPECT_NE(out.find("Site \"example.com\" deleted from filesystem and disabled on server.\n"),
            std::string::npos);
  // blog gets a line although its site goes in the same pass, because its own directory is missing
  // too.
  EXPECT_NE(out.find("Site \"blog.example.com\" deleted from filesystem and disabled on server.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Site \"gone.keep.org\" deleted from filesystem and disabled on server.\n"),
            std::string::npos);
  // Exactly three lines: this is what shows that shop was dropped silently and that keep.org
  // itself was not reported.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(tables.siteTree.count("example.com"), 0u);
  EXPECT_EQ(perHostEntries("shop.example.com"), 0u);
  EXPECT_TRUE(siteRegistered(tables, "keep.org", ""));
  EXPECT_FALSE(siteRegistered(tables, "keep.org", "gone"));
}

TEST_F(SiteRegistry, CheckSitesKeepsEverySiteWhenDescriptorsRunOut) {
  mkdir("example.com/@");
  mkdir("example.com/blog/@");
  constructSite(tables, "example.com", "");
  constructSite(tables, "example.com", "blog");
  constructSite(tables, "vanished.org", "");
  // In a child process, so the test's own descriptors are left alone: every descriptor is
  // taken, so every listing fails with EMFILE and no site may be removed, not even the one
  // that is really gone: the pass cannot tell.
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Each dup takes one more descriptor until the limit makes it return -1. The copies are not
    // closed, as the child exits soon after.
    while (::dup(STDIN_FILENO) >= 0) {
    }
    checkSites(shared, SiteHooks{});
    // The child works on its own copy of the tables, so what it finds can reach the parent only
    // through the exit status.
    const bool kept = siteRegistered(tables, "example.com", "") &&
                      siteRegistered(tables, "example.com", "blog") &&
                      siteRegistered(tables, "vanished.org", "");
    ::_exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal also counts as a failure, not just a non-zero exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // With descriptors to spare, the gone site goes and the others stay.
  test::CaptureStdout capture;
  // The parent's registry still holds all three pairs, since the child's pass could not touch it.
  checkSites(shared, SiteHooks{});
  EXPECT_TRUE(siteRegistered(tables, "example.com", "blog"));
  EXPECT_FALSE(siteRegistered(tables, "vanished.org", ""));
}

}  // namespace
}  // namespace vorna

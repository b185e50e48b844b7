#include "console/content_upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vorna::console {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything below `root`, links never followed: "dir/", "file = content", "link -> target".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    std::string line = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      line += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      line += "/";
    } else {
      line += " = " + readFile(entry.path());
    }
    entries.insert(line);
  }
  return entries;
}

// Descriptors open in this process, to show that no path of the upload leaves one behind.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A content directory two levels below the test's root, so that a name escaping with ".." or an
// absolute name pointing into the root lands where tree(root) sees it, next to a directory that
// stands for everything outside the content.
class ContentUpload : public ::testing::Test {
 protected:
  ContentUpload() {
    fs::create_directories(content());
    root_.writeFile("outside/secret.txt", "secret");
  }
  ~ContentUpload() override {
    std::error_code ignored;  // a test may have taken the read permission away
    fs::permissions(content(), fs::perms::owner_all, ignored);
  }

  fs::path root() const { return root_.path(); }
  fs::path content() const { return root() / "host" / "content"; }
  fs::path outside() const { return root() / "outside"; }
  std::string contentDir() const { return content().string() + "/"; }

  UploadOutcome upload(const std::vector<UploadedFile>& files) const {
    return replaceContent(contentDir(), files);
  }

  // Makes the content directory hold only the file `relative`; given a directory part, that
  // directory is not empty and so outlives the upload's clean-up.
  void keepOnly(const std::string& relative, std::string_view text) const {
    fs::remove_all(content());
    fs::create_directories(content());
    root_.writeFile("host/content/" + relative, text);
  }

  test::TempDir root_;
};

TEST_F(ContentUpload, ReplacesTheOldContentWithTheFolder) {
  keepOnly("keep/inner.txt", "the old, longer text");
  fs::create_directory(content() / "empty");
  std::ofstream(content() / "old.txt") << "old";
  fs::create_symlink(outside() / "secret.txt", content() / "file-link");
  fs::create_directory_symlink(outside(), content() / "dir-link");
  const auto outsideBefore = tree(outside());

  ASSERT_EQ(upload({{"site/index.html", "<h1>home</h1>"},
                    {"site/css/a.css", "body{}"},
                    {"site/keep/inner.txt", "new"}}),
            UploadOutcome::Done);

  // Files, links and the empty directory are gone; the non-empty directory stayed and its file
  // was overwritten; the links' targets are untouched.
  EXPECT_EQ(tree(content()),
            (std::set<std::string>{"css/", "css/a.css = body{}", "index.html = <h1>home</h1>",
                                   "keep/", "keep/inner.txt = new"}));
  EXPECT_EQ(tree(outside()), outsideBefore);
}

TEST_F(ContentUpload, PlacesEachFileByItsNameWithoutTheFolder) {
  struct Case {
    std::string fileName;
    std::set<std::string> written;  // below the content directory
  };
  const Case cases[] = {
      {"index.html", {"index.html = x"}},  // no folder: the whole name
      {"site/a/b/c.txt", {"a/", "a/b/", "a/b/c.txt = x"}},
      {"site/a..b.txt", {"a..b.txt = x"}},  // dots inside a base name are only dots
      // "\" separates the base name only; what comes before it is dropped, never walked.
      {"site/a\\b.txt", {"b.txt = x"}},
      {"site/a\\..\\..\\x", {"x = x"}},
      {"site/d/..\\..\\e.txt", {"d/", "d/e.txt = x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    keepOnly("keep/inner.txt", "kept");
    std::set<std::string> expected = tree(root());
    for (const std::string& entry : c.written) expected.insert("host/content/" + entry);

    ASSERT_EQ(upload({{c.fileName, "x"}}), UploadOutcome::Done);
    EXPECT_EQ(tree(root()), expected);
  }
}

TEST_F(ContentUpload, SkipsNamesThatCouldLeaveTheDirectory) {
  const std::string absolute = "site/" + (root() / "abs.txt").string();  // "site//tmp/..."
  const std::string names[] = {
      "site/../x",         "site/a/../../x",
      "site/a/./../x",     absolute,
      "site/a//b.txt",  // empty element
      "site/x.txt\0.php"s, "site/a\0/../../x"s,
      "site/a\\b/c.txt",  // backslash in the directory part
      "site/..",           "site/.",
      "site/a\\..",        "site/",
      "site/a/",
  };
  keepOnly("keep/inner.txt", "kept");
  const auto before = tree(root());
  const std::size_t descriptors = openDescriptors();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(upload({{name, "x"}}), UploadOutcome::Done);
    EXPECT_EQ(tree(root()), before);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ContentUpload, NeverFollowsSymbolicLinksInsideTheDirectory) {
  keepOnly("keep/inner.txt", "kept");
  // Links in a directory that outlives the clean-up: to a directory, to a file, and to a file
  // that does not exist yet (which O_CREAT alone would create).
  fs::create_directory_symlink(outside(), content() / "keep" / "dir-link");
  fs::create_symlink(outside() / "secret.txt", content() / "keep" / "file-link");
  fs::create_symlink(outside() / "new.txt", content() / "keep" / "dangling");
  // A top-level link goes in the clean-up; its name becomes a real directory.
  fs::create_directory_symlink(outside(), content() / "evil");
  const auto outsideBefore = tree(outside());
  const std::size_t descriptors = openDescriptors();

  ASSERT_EQ(upload({{"site/keep/dir-link/x.txt", "x"},
                    {"site/keep/dir-link/sub/y.txt", "y"},
                    {"site/keep/file-link", "overwritten"},
                    {"site/keep/dangling", "created"},
                    {"site/evil/x.txt", "inside"}}),
            UploadOutcome::Done);

  EXPECT_EQ(tree(outside()), outsideBefore);
  EXPECT_EQ(tree(content()),
            (std::set<std::string>{"evil/", "evil/x.txt = inside", "keep/", "keep/inner.txt = kept",
                                   "keep/dir-link -> " + outside().string(),
                                   "keep/file-link -> " + (outside() / "secret.txt").string(),
                                   "keep/dangling -> " + (outside() / "new.txt").string()}));
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ContentUpload, LeavesEverythingAsItWasWhenTheDirectoryCannotBeOpened) {
  root_.writeFile("host/plain.txt", "a file, not a directory");
  root_.writeFile("host/content/old.txt", "old");
  std::vector<std::string> paths = {
      (root() / "host" / "missing").string() + "/",
      (root() / "host" / "plain.txt").string() + "/",
  };
  // Write and search permission without read: files could be made in it, but it cannot be
  // listed. Root reads any directory, so this case needs an ordinary user.
  if (::geteuid() != 0) {
    fs::permissions(content(), fs::perms::owner_write | fs::perms::owner_exec);
    paths.push_back(contentDir());
  }
  const auto before = tree(root());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(replaceContent(path, {{"site/index.html", "x"}}), UploadOutcome::DirectoryUnreadable);
    EXPECT_EQ(tree(root()), before);
  }
  fs::permissions(content(), fs::perms::owner_all);
  EXPECT_EQ(tree(content()), std::set<std::string>{"old.txt = old"});
}

TEST_F(ContentUpload, WritesLargeContentCompletely) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 256);

  ASSERT_EQ(upload({{"site/media/big.bin", big}}), UploadOutcome::Done);
  const std::string written = readFile(content() / "media" / "big.bin");
  EXPECT_EQ(written.size(), big.size());
  EXPECT_TRUE(written == big);
}

}  // namespace
}  // namespace vorna::console

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "http/file_response.hpp"
#include "http/open_file_cache.hpp"
#include "net/http/client_reads.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

// Opens `path` as a request read from a client now would: the engine counts the read first.
OpenedFile openForNewRequest(const std::string& path, OpenFileCache& cache) {
  ClientReads::readCompleted();
  return OpenedFile::open(path, cache);
}

TEST(OpenedFile, KindsAndWhatStaysOpen) {
  test::TempDir dir;
  dir.writeFile("file.txt", "12345");
  std::filesystem::create_directories(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir.dir() + "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");

  struct Case {
    std::string path;
    OpenedFile::Kind kind;
    bool open;
  };
  const Case cases[] = {
      {dir.dir() + "file.txt", OpenedFile::Kind::regular, true},
      {dir.dir() + "sub", OpenedFile::Kind::directory, false},
      {dir.dir() + "fifo", OpenedFile::Kind::other, false},  // opened without blocking, then closed
      {dir.dir() + "missing", OpenedFile::Kind::missing, false},
      {dir.dir() + "dangling", OpenedFile::Kind::missing, false},
      {dir.dir() + "file.txt/x", OpenedFile::Kind::missing, false},
      {dir.dir() + std::string("file.txt\0.php", 13), OpenedFile::Kind::missing, false},
  };
  OpenFileCache cache(8, std::chrono::seconds(10));
  for (const Case& c : cases) {
    OpenedFile f = OpenedFile::open(c.path, cache);
    EXPECT_EQ(f.kind(), c.kind) << c.path;
    EXPECT_EQ(f.isOpen(), c.open) << c.path;
  }
  EXPECT_EQ(cache.size(), 1u);  // only the regular file is kept

  // Without a cache the descriptor lives exactly as long as its last holder.
  OpenFileCache none(0, std::chrono::seconds(10));
  OpenedFile f = OpenedFile::open(dir.dir() + "file.txt", none);
  EXPECT_EQ(f.size(), 5);
  const int fd = f.fd();
  OpenedFile copy = f;
  f.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  copy.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// What the cache must never hide: a file changed in place, deleted, or replaced by a rename.
TEST(OpenFileCache, ReusesOnlyWhatIsStillTheSameLinkedFile) {
  test::TempDir dir;
  const std::string path = dir.dir() + "page.txt";
  dir.writeFile("page.txt", "one");
  OpenFileCache cache(8, std::chrono::seconds(10));
  auto read = [](const OpenedFile& f) {
    std::string text(static_cast<std::size_t>(f.size()), '\0');
    EXPECT_EQ(::pread(f.fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  };

  OpenedFile first = OpenedFile::open(path, cache);
  OpenedFile again = OpenedFile::open(path, cache);
  EXPECT_EQ(again.fd(), first.fd());  // the same descriptor, not a second open

  dir.writeFile("page.txt", "longer text");  // in place: same file, new size
  EXPECT_EQ(read(openForNewRequest(path, cache)), "longer text");

  dir.writeFile("page.tmp", "replaced");
  std::filesystem::rename(dir.path() / "page.tmp", path);
  OpenedFile replaced = openForNewRequest(path, cache);
  EXPECT_EQ(read(replaced), "replaced");
  // A response still sending the old file keeps it.
  std::string old(11, '\0');
  EXPECT_EQ(::pread(first.fd(), old.data(), old.size(), 0), 11);
  EXPECT_EQ(old, "longer text");

  std::filesystem::remove(path);
  EXPECT_EQ(openForNewRequest(path, cache).kind(), OpenedFile::Kind::missing);

  // An entry past its validity is opened afresh.
  OpenFileCache brief(8, std::chrono::milliseconds(1));
  dir.writeFile("b.txt", "b");
  const int before = OpenedFile::open(dir.dir() + "b.txt", brief).fd();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  OpenedFile later = OpenedFile::open(dir.dir() + "b.txt", brief);
  EXPECT_EQ(read(later), "b");
  EXPECT_EQ(brief.size(), 1u);
  (void)before;
}

// A status is taken again only when something may have made the kept one stale for a request
// this thread holds: a client read (a request newer than the status) or the end of work that
// may have written files. Until then the kept status is given, even for a file changed on disk
// meanwhile by someone else: every request held was read before it was taken.
TEST(OpenFileCache, KeptStatusLastsUntilTheNextCountedEvent) {
  struct Case {
    const char* what;
    void (*between)();
    bool seen;
  };
  const Case cases[] = {
      {"nothing counted", [] {}, false},
      {"a client read", [] { ClientReads::readCompleted(); }, true},
      {"file-writing work ended", [] { ClientReads::fileWorkEnded(); }, true},
      {"file-writing work left its scope", [] { ClientReads::FileWork work; }, true},
  };
  test::TempDir dir;
  const std::string path = dir.dir() + "page.txt";
  for (const Case& c : cases) {
    OpenFileCache cache(8, std::chrono::seconds(10));
    dir.writeFile("page.txt", "one");
    OpenedFile stored = openForNewRequest(path, cache);  // status from the open that stores it
    ASSERT_EQ(stored.size(), 3) << c.what;
    dir.writeFile("page.txt", "longer text");  // in place
    c.between();
    OpenedFile again = OpenedFile::open(path, cache);
    EXPECT_EQ(again.fd(), stored.fd()) << c.what;
    EXPECT_EQ(again.size(), c.seen ? 11 : 3) << c.what;

    // The status a lookup takes is kept in turn.
    const std::int64_t known = again.size();
    dir.writeFile("page.txt", "x");
    EXPECT_EQ(OpenedFile::open(path, cache).size(), known) << c.what;
    EXPECT_EQ(openForNewRequest(path, cache).size(), 1) << c.what;

    // A file replaced by a rename is not noticed either until the next counted event.
    dir.writeFile("page.tmp", "replaced");
    std::filesystem::rename(dir.path() / "page.tmp", path);
    EXPECT_EQ(OpenedFile::open(path, cache).fd(), stored.fd()) << c.what;
    EXPECT_NE(openForNewRequest(path, cache).fd(), stored.fd()) << c.what;
  }
}

// With a status freshness, a recent status serves new requests too when the entry keeps the
// file's content under it: such an answer is the kept content, whole, so a busy small file
// costs no fstat per request. A change made by another process shows once the status is older
// than the freshness; one made by this process's file-writing work as soon as that work ends,
// on whichever thread; and a file whose content is not kept gets a status per request.
TEST(OpenFileCache, RecentStatusServesTheKeptContentUntilFileWorkEndsAnywhere) {
  test::TempDir dir;
  const auto settled = [&](const std::string& name, const std::string& text) {
    dir.writeFile(name, text);
    std::filesystem::last_write_time(
        dir.path() / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    return dir.dir() + name;
  };
  const std::string path = settled("page.txt", "settled");
  OpenFileCache cache(8, std::chrono::seconds(10), std::chrono::seconds(10));
  openForNewRequest(path, cache);
  OpenedFile looked = openForNewRequest(path, cache);  // the storing open's status is not reused
  EXPECT_FALSE(looked.statusMayLag());
  ASSERT_NE(looked.cachedContent(path), nullptr);

  dir.writeFile("page.txt", "changed!");  // by someone else, in place
  OpenedFile recent = openForNewRequest(path, cache);
  EXPECT_TRUE(recent.statusMayLag());
  EXPECT_EQ(recent.size(), 7);
  ASSERT_NE(recent.cachedContent(path), nullptr);
  EXPECT_EQ(*recent.cachedContent(path), "settled");

  std::thread([] { ClientReads::FileWork work; }).join();
  OpenedFile afresh = openForNewRequest(path, cache);
  EXPECT_FALSE(afresh.statusMayLag());
  EXPECT_EQ(afresh.size(), 8);
  afresh.cachedContent(path);  // just changed: given for this answer, not kept
  dir.writeFile("page.txt", "again");
  EXPECT_EQ(openForNewRequest(path, cache).size(), 5);

  OpenFileCache brief(8, std::chrono::seconds(10), std::chrono::milliseconds(1));
  const std::string other = settled("b.txt", "b");
  openForNewRequest(other, brief);
  ASSERT_NE(openForNewRequest(other, brief).cachedContent(other), nullptr);
  dir.writeFile("b.txt", "bb");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  OpenedFile later = openForNewRequest(other, brief);
  EXPECT_FALSE(later.statusMayLag());
  EXPECT_EQ(later.size(), 2);
}

TEST(OpenFileCache, StaysWithinItsCapacity) {
  test::TempDir dir;
  OpenFileCache cache(4, std::chrono::seconds(10));
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    dir.writeFile(name, name);
    EXPECT_EQ(OpenedFile::open(dir.dir() + name, cache).kind(), OpenedFile::Kind::regular);
    EXPECT_LE(cache.size(), 4u);
  }
}

// Small files are sent from a kept copy only while that copy is certainly the file's content.
TEST(OpenFileCache, KeepsTheContentOfSmallSettledFilesOnly) {
  test::TempDir dir;
  OpenFileCache cache(8, std::chrono::seconds(10));
  const std::string path = dir.dir() + "small.txt";
  auto settle = [&](const std::string& name) {  // as if last written a minute ago
    std::filesystem::last_write_time(
        dir.path() / name, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  };

  dir.writeFile("small.txt", "aaa");
  OpenedFile fresh = OpenedFile::open(path, cache);
  auto first = fresh.cachedContent(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "aaa");
  EXPECT_NE(fresh.cachedContent(path), first);  // just written: read again, not kept

  settle("small.txt");
  OpenedFile settled = openForNewRequest(path, cache);
  auto kept = settled.cachedContent(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(OpenedFile::open(path, cache).cachedContent(path), kept);  // kept

  // Rewritten in place with the same size: new times, so the copy is not used.
  dir.writeFile("small.txt", "bbb");
  auto rewritten = openForNewRequest(path, cache).cachedContent(path);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, "bbb");

  // Too large, or not the descriptor the cache holds for the path: not from memory.
  dir.writeFile("large.bin", std::string(OpenFileCache::kMaxContent + 1, 'x'));
  EXPECT_FALSE(
      OpenedFile::open(dir.dir() + "large.bin", cache).cachedContent(dir.dir() + "large.bin"));
  OpenFileCache other(8, std::chrono::seconds(10));
  OpenedFile elsewhere = OpenedFile::open(path, other);
  EXPECT_FALSE(elsewhere.cachedContent(dir.dir() + "large.bin"));
  OpenFileCache none(0, std::chrono::seconds(10));
  EXPECT_FALSE(OpenedFile::open(path, none).cachedContent(path));
}

}  // namespace
}  // namespace vorna::net

/*
 * Opens paths of different kinds in a temporary directory and checks how OpenedFile classifies
 * them and that only the regular file stays open. It then follows one descriptor through a move
 * and a reset to see that ownership passes on and ends with a close.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "net/file_response.hpp"
#include "support/test_support.hpp"

namespace vorna::net {
namespace {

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
  // The last path is built with an explicit length of 13 to keep its embedded NUL; cut at that
  // byte, it would name the existing file.txt.
  const Case cases[] = {
      {dir.dir() + "file.txt", OpenedFile::Kind::regular, true},
      {dir.dir() + "sub", OpenedFile::Kind::directory, false},
      {dir.dir() + "fifo", OpenedFile::Kind::other, false},  // opened without blocking, then closed
      {dir.dir() + "missing", OpenedFile::Kind::missing, false},
      {dir.dir() + "dangling", OpenedFile::Kind::missing, false},
      {dir.dir() + "file.txt/x", OpenedFile::Kind::missing, false},
      {dir.dir() + std::string("file.txt\0.php", 13), OpenedFile::Kind::missing, false},
  };
  for (const Case& c : cases) {
    OpenedFile f = OpenedFile::open(c.path);
    EXPECT_EQ(f.kind(), c.kind) << c.path;
    EXPECT_EQ(f.isOpen(), c.open) << c.path;
  }

  OpenedFile f = OpenedFile::open(dir.dir() + "file.txt");
  EXPECT_EQ(f.size(), 5);
  // The number is kept because fcntl needs it after the reset; nothing may be opened in between,
  // or it could be reused.
  const int fd = f.fd();
  OpenedFile moved = std::move(f);
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(moved.fd(), fd);
  moved.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed exactly once
}

}  // namespace
}  // namespace vorna::net

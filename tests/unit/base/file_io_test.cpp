#include "base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace vorna {
namespace {

// A temporary file holding `content`, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    fd_ = ::mkstemp(path_.data());
    EXPECT_GE(fd_, 0);
    EXPECT_TRUE(writeAll(fd_, content));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = ::testing::TempDir() + "file_io_XXXXXX";
  int fd_ = -1;
};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(ReadAt, ReadsTheRangeAskedForUpToTheEnd) {
  const std::string content = pattern(200000);
  TempFile file(content);
  struct Case {
    std::int64_t offset;
    std::size_t size;
    std::size_t expected;
  };
  const Case cases[] = {
      {0, 200000, 200000},  // the whole file in one call, larger than any single read
      {1, 10, 10},          // inside
      {199990, 100, 10},    // runs past the end: what is there
      {200000, 10, 0},      // at the end
      {300000, 10, 0},      // beyond it
      {5, 0, 0},            // nothing asked
  };
  for (const Case& c : cases) {
    std::string buffer(c.size, '\0');
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const std::size_t n = readAt(file.fd(), std::span(buffer.data(), buffer.size()), c.offset, ec);
    EXPECT_FALSE(ec) << c.offset;
    ASSERT_EQ(n, c.expected) << c.offset;
    if (n > 0) {
      EXPECT_EQ(buffer.substr(0, n), content.substr(static_cast<std::size_t>(c.offset), n))
          << c.offset;
    }
  }
}

TEST(ReadAt, LeavesTheFilePositionAlone) {
  TempFile file("0123456789");
  ASSERT_EQ(::lseek(file.fd(), 3, SEEK_SET), 3);
  char buffer[4];
  std::error_code ec;
  EXPECT_EQ(readAt(file.fd(), buffer, 5, ec), 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "5678");
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 3);
}

TEST(ReadAt, ReportsTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  char buffer[4];
  std::error_code ec;
  EXPECT_EQ(readAt(fds[0], buffer, 0, ec), 0u);  // a pipe has no offsets
  EXPECT_EQ(ec, std::error_code(ESPIPE, std::system_category()));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WriteAll, DeliversEverythingThroughASmallPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string data = pattern(1 << 20);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];  // small reads, so the writer meets a full pipe many times
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAll, ContinuesAfterAShortWriteAndReportsTheFailureThatEndsIt) {
  // Under a file-size limit the first write is cut short at the limit and the next one fails
  // with EFBIG; done in a child so the limit stays there.
  TempFile file("");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = writeAll(file.fd(), pattern(5000));
    ::_exit(!ok && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_END), 1000);
}

TEST(WriteAll, ReportsAClosedReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(writeAll(fds[1], "lost"));
  EXPECT_EQ(errno, EPIPE);
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorna

/*
 * Loops around pread and write that carry on after a short transfer and repeat a call that a
 * signal interrupted.
 */
#include "base/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace vorna {

std::size_t readAt(int fd, std::span<char> buffer, std::int64_t offset, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < buffer.size()) {
    // Buffer and file position advance together: with 100 of 300 bytes read from offset 50, the
    // next call asks for 200 at 150.
    ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      break;
    }
    // End of file: a short count with `ec` clear.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Only a device can take nothing of a non-empty write; trying again would spin.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vorna

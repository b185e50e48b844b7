/*
 * Both functions build the complete line in memory, then pass it to writeWhole, which serialises
 * output to either stream.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "base/file_io.hpp"

namespace vorna {
namespace {

// Shared by both streams and held across writeAll, which may need several writes for one line.
std::mutex outputMutex;

void writeWhole(int fd, const std::string& text) {
  std::lock_guard lock(outputMutex);
  writeAll(fd, text);  // nowhere to report a failing log stream
}

}  // namespace

void logLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  writeWhole(STDOUT_FILENO, text);
}

void logErrorLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp takes 20 characters for a four-digit year, well within the buffer.
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text;
  text.reserve(len + line.size() + 1);
  text.append(stamp, len).append(line).push_back('\n');
  writeWhole(STDERR_FILENO, text);
}

}  // namespace vorna

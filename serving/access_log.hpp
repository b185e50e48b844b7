#pragma once
// The access log: one line per request in the combined log format that log analysers read,
// written by a thread of its own so that no request waits on the disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "net/http/http_message.hpp"

namespace vorna::serving {

// `host - - [10/Oct/2000:13:55:36 +0000] "GET /a HTTP/1.1" 200 2326 "referer" "agent"`: the
// client address without its port, the request's arrival in UTC, the request line, the status,
// the body bytes sent ("-" for none), the Referer and User-Agent fields ("-" when absent).
// Quotes, backslashes and bytes outside printable ASCII in the quoted parts are written as
// \" \\ and \xHH, so a client cannot forge a line or a field.
std::string combinedLogLine(const net::Request& r, int status, std::int64_t bodyBytes,
                            std::chrono::system_clock::time_point arrival);

class AccessLog {
 public:
  // Lines waiting beyond this are dropped (and counted) rather than held in memory.
  static constexpr std::size_t kMaxPendingBytes = 8 * 1024 * 1024;

  // Opens `path` for appending (created 0640 when missing) and starts the writer thread.
  // `ok()` is false, and nothing is written, when the file cannot be opened.
  explicit AccessLog(std::string path);
  ~AccessLog();  // writes what is pending, then stops the writer
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Queues one line (without its newline). Never waits on the disk.
  void add(std::string line);
  // Closes and opens the path again before the next write (after a rotation moved the file).
  void reopen();
  // Blocks until every line queued so far is written; for tests and for stopping.
  void flush();
  std::uint64_t dropped() const;

 private:
  void run();
  int open() const;

  const std::string path_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  bool reopen_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// `inner` with every request logged to `log` once its answer is complete; `log` must outlive
// the returned handler.
net::Handler withAccessLog(net::Handler inner, AccessLog& log);

}  // namespace vorna::serving

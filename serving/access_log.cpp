/*
 * Turns finished requests into log lines and gets them to disk off the request path. A wrapped
 * handler runs against a writer that counts body bytes; when it returns, the request, status and
 * count are formatted and the line is queued. One thread sleeps until there are lines, a reopen
 * request or a stop, takes the whole queue under the mutex and writes it with the mutex released.
 * The mutex guards the queue, its byte total, the counters and both flags; one condition variable
 * wakes the writer, the other wakes callers waiting in flush.
 */
#include "serving/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "base/file_io.hpp"
#include "base/log.hpp"
#include "net/http/peer_address.hpp"
#include "net/http/status_text.hpp"

namespace vorna::serving {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, because a plain char may be negative from 0x80 up and would then index outside
    // kHex. A newline, 0x0A, splits into 0 and 10 and comes out as \x0A.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte >= 0x7f) {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

void appendQuotedField(std::string& out, const net::HeaderTable& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  out.push_back('"');
  if (value == nullptr) {
    out.push_back('-');
  } else {
    appendEscaped(out, *value);
  }
  out.push_back('"');
}

// Counts the body bytes a handler writes, passing everything on.
class CountingWriter final : public net::ResponseWriter {
 public:
  explicit CountingWriter(net::ResponseWriter& inner) : inner_(inner) {}
  net::HeaderTable& header() override { return inner_.header(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  Awaitable<std::error_code> write(std::string_view data) override {
    bytes_ += static_cast<std::int64_t>(data.size());
    return inner_.write(data);
  }
  Awaitable<std::error_code> writeFile(int fd, std::int64_t offset, std::int64_t length) override {
    bytes_ += length;
    return inner_.writeFile(fd, offset, length);
  }
  Awaitable<std::error_code> flush() override { return inner_.flush(); }
  int status() const override { return inner_.status(); }
  Awaitable<net::Abandoned> abandoned() override { return inner_.abandoned(); }

  std::int64_t bytes() const { return bytes_; }

 private:
  net::ResponseWriter& inner_;
  std::int64_t bytes_ = 0;
};

Awaitable<void> logged(const net::Handler& inner, AccessLog& log, net::ResponseWriter& w,
                       net::Request& r) {
  // Taken before the handler runs, while the line is queued after it: a slow request appears in
  // the file below quicker ones that arrived later.
  const auto arrival = std::chrono::system_clock::now();
  CountingWriter counting(w);
  co_await inner(counting, r);
  // Status 0 means the handler never set one, which is logged as 200. A HEAD handler may still
  // write a body through the counter, so its count is replaced by 0 and shows as "-".
  const int status = w.status() == 0 ? 200 : w.status();
  const bool body = r.method != "HEAD" && net::statusAllowsBody(status);
  log.add(combinedLogLine(r, status, body ? counting.bytes() : 0, arrival));
}

}  // namespace

std::string combinedLogLine(const net::Request& r, int status, std::int64_t bodyBytes,
                            std::chrono::system_clock::time_point arrival) {
  std::string line;
  line.reserve(160 + r.target.size());
  line.append(net::ipAddr(r.remoteAddr)).append(" - - [");
  const std::time_t seconds = std::chrono::system_clock::to_time_t(arrival);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 40> when{};
  const std::size_t n = std::strftime(when.data(), when.size(), "%d/%b/%Y:%H:%M:%S +0000", &utc);
  line.append(when.data(), n).append("] \"");
  appendEscaped(line, r.method);
  line.push_back(' ');
  appendEscaped(line, r.target);
  line.append(" HTTP/").append(std::to_string(r.protoMajor));
  line.push_back('.');
  line.append(std::to_string(r.protoMinor)).append("\" ");
  line.append(std::to_string(status)).push_back(' ');
  if (bodyBytes > 0) {
    line.append(std::to_string(bodyBytes));
  } else {
    line.push_back('-');
  }
  line.push_back(' ');
  appendQuotedField(line, r.headers, "Referer");
  line.push_back(' ');
  appendQuotedField(line, r.headers, "User-Agent");
  return line;
}

AccessLog::AccessLog(std::string path) : path_(std::move(path)) {
  fd_ = open();
  if (fd_ < 0) {
    logErrorLine("access log: cannot open " + path_);
    return;
  }
  // Started last, and not at all without a file: flush and the destructor take an unjoinable
  // thread to mean there is no writer to wait for.
  writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the writer cannot miss it between testing its condition and
      // going to sleep. The descriptor is closed after the join, since the writer uses it until
      // then.
      stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

int AccessLog::open() const {
  return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

void AccessLog::add(std::string line) {
  if (fd_ < 0) return;
  line.push_back('\n');
  {
    std::lock_guard lock(mutex_);
    // The newline counts too: with 8388600 bytes pending, a line of 8 bytes still fits the 8388608
    // limit and one of 9 is dropped. Dropped lines never enter queued_, so flush does not wait for
    // them.
    if (pendingBytes_ + line.size() > kMaxPendingBytes) {
      ++dropped_;
      return;
    }
    pendingBytes_ += line.size();
    pending_.push_back(std::move(line));
    ++queued_;
  }
  wake_.notify_one();
}

void AccessLog::reopen() {
  {
    std::lock_guard lock(mutex_);
    reopen_ = true;
  }
  wake_.notify_one();
}

void AccessLog::flush() {
  std::unique_lock lock(mutex_);
  // A snapshot, so lines added during the wait do not prolong it: with 12 queued and 9 done, it
  // returns once done_ reaches 12.
  const std::uint64_t target = queued_;
  written_.wait(lock, [&] { return done_ >= target || !writer_.joinable(); });
}

std::uint64_t AccessLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Takes everything queued at once and writes it with one call, outside the lock.
void AccessLog::run() {
  std::string batch;
  std::uint64_t reportedDrops = 0;
  for (;;) {
    std::uint64_t taken = 0;
    bool reopen = false;
    std::uint64_t drops = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || reopen_ || !pending_.empty(); });
      // A stop takes effect once the queue is empty, so lines still pending get one more pass
      // first.
      if (stopping_ && pending_.empty()) return;
      batch.clear();
      for (std::string& line : pending_) batch.append(line);
      taken = pending_.size();
      pending_.clear();
      pendingBytes_ = 0;
      reopen = std::exchange(reopen_, false);
      drops = dropped_;
    }
    if (reopen) {
      // The new file is opened before the old one is closed, so a failure leaves a usable
      // descriptor. The batch taken along with the request goes to the new file.
      const int fresh = open();
      if (fresh >= 0) {
        ::close(fd_);
        fd_ = fresh;
      } else {
        logErrorLine("access log: cannot reopen " + path_ + "; still writing the old file");
      }
    }
    // Said on standard error, so that the log itself holds only request lines.
    if (drops > reportedDrops) {
      logErrorLine("access log: " + std::to_string(drops - reportedDrops) +
                   " lines dropped while the disk lagged");
      reportedDrops = drops;
    }
    if (!batch.empty() && !writeAll(fd_, batch)) {
      logErrorLine("access log: write to " + path_ + " failed");
    }
    {
      std::lock_guard lock(mutex_);
      // Advanced even when the write failed, otherwise flush would wait forever for lines that are
      // already gone.
      done_ += taken;
    }
    written_.notify_all();
  }
}

net::Handler withAccessLog(net::Handler inner, AccessLog& log) {
  return [inner = std::move(inner), &log](net::ResponseWriter& w, net::Request& r) {
    // The coroutine keeps references to the captured handler, the writer and the request, so all
    // three must live until it finishes.
    return logged(inner, log, w, r);
  };
}

}  // namespace vorna::serving

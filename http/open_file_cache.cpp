#include "http/open_file_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/file_io.hpp"
#include "net/http/client_reads.hpp"

namespace vorna::net {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::shared_ptr<const SharedFd> OpenFileCache::find(const std::string& path, struct stat& st,
                                                    bool& statusMayLag) {
  statusMayLag = false;
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  const auto now = std::chrono::steady_clock::now();
  if (now < e.expires) {
    // Nothing read from a client and no file-writing work ended on this thread since the last
    // status: every request now held was read before it was taken, so it serves them as well
    // as a new one. Or the status is recent, the content kept under it, and no work of this
    // process that writes files has ended since. The counts are read before a new fstat: work
    // that ends meanwhile makes the next lookup take one again.
    const std::uint64_t reads = ClientReads::now();
    const std::uint64_t work = ClientReads::fileWorkDone();
    bool known = e.statusReads == reads;
    if (!known && e.statusWork == work && now - e.statusTaken < statusFreshness_ && e.content &&
        sameVersion(e.contentStamp, e.status)) {
      known = true;
      statusMayLag = true;
    }
    if (!known && ::fstat(e.fd->get(), &e.status) == 0) {
      e.statusReads = reads;
      e.statusWork = work;
      e.statusTaken = now;
      known = true;
    }
    if (known && e.status.st_nlink > 0 && S_ISREG(e.status.st_mode)) {
      st = e.status;
      return e.fd;
    }
  }
  entries_.erase(it);
  return nullptr;
}

void OpenFileCache::store(const std::string& path, std::shared_ptr<const SharedFd> fd,
                          const struct stat& st) {
  if (capacity_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
    // Still full of live entries: start again rather than track use order.
    if (entries_.size() >= capacity_) entries_.clear();
  }
  Entry entry;
  entry.fd = std::move(fd);
  entry.expires = now + validity_;
  entry.status = st;
  entry.statusReads = ClientReads::now();
  // The status came before this call, and work elsewhere may have ended since: it serves the
  // thread's own requests (by the count of reads) but not as a recent one, until a lookup
  // takes its own.
  entry.statusWork = ClientReads::fileWorkDone();
  entry.statusTaken = {};
  entries_.insert_or_assign(path, std::move(entry));
}

std::shared_ptr<const std::string> OpenFileCache::content(const std::string& path,
                                                          const SharedFd* fd,
                                                          const struct stat& st) {
  if (st.st_size < 0 || st.st_size > kMaxContent) return nullptr;
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.fd.get() != fd) return nullptr;
  Entry& e = it->second;
  if (e.content && sameVersion(e.contentStamp, st)) return e.content;
  auto text = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
  std::error_code ec;
  const std::size_t got = readAt(fd->get(), std::span(text->data(), text->size()), 0, ec);
  // A file that changed size while being read (or failed to read) is sent from its descriptor
  // instead.
  if (ec || got != text->size()) return nullptr;
  // File times move in clock ticks: a file modified within the last second could change again
  // without its times changing, so its content is used for this answer only. Any later
  // modification of an older file gives it a new modification time.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtim.tv_sec < 2) return text;
  e.content = std::move(text);
  e.contentStamp = st;
  return e.content;
}

OpenFileCache& OpenFileCache::forThisThread() {
  thread_local OpenFileCache cache(64, std::chrono::seconds(1), std::chrono::milliseconds(20));
  return cache;
}

}  // namespace vorna::net

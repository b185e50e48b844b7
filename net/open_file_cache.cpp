/*
 * Keeps open descriptors by path, one cache per thread and so without a lock. find hands out
 * shared ownership: an entry dropped here closes its descriptor once the last reader lets go.
 */
#include "net/open_file_cache.hpp"

#include <unistd.h>

namespace vorna::net {

SharedFd::~SharedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const SharedFd> OpenFileCache::find(const std::string& path, struct stat& st) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  // fstat also fills st for the caller. A link count of 0 means the cached file was unlinked or
  // replaced, so the path must be opened again.
  if (std::chrono::steady_clock::now() < it->second.expires &&
      ::fstat(it->second.fd->get(), &st) == 0 && st.st_nlink > 0 && S_ISREG(st.st_mode)) {
    return it->second.fd;
  }
  entries_.erase(it);
  return nullptr;
}

void OpenFileCache::store(const std::string& path, std::shared_ptr<const SharedFd> fd) {
  if (capacity_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
    // Still full of live entries: start again rather than track use order.
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(path, Entry{std::move(fd), now + validity_});
}

OpenFileCache& OpenFileCache::forThisThread() {
  thread_local OpenFileCache cache(64, std::chrono::seconds(1));
  return cache;
}

}  // namespace vorna::net

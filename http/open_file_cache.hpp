#pragma once
// A small cache of open regular files, one per engine thread, so that a file asked for again
// within a moment is sent without looking its name up, opening and closing it again.
//
// An entry is used only while it is younger than the validity and the file it holds is still
// linked (a file deleted or replaced by a rename is opened afresh). Size and modification time
// come from the entry's last fstat when the thread's ClientReads count has not moved since it
// was taken (no client bytes read and no file-writing work ended on this thread: the status is
// as fresh as a new one for every request the thread holds), and from a new fstat otherwise,
// so a change made in place is seen by every request read after it. What the cache can hide
// for at most the validity: a changed permission, or a moved directory above the file.
// Descriptors are shared with the responses sending from them and closed with the last user.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace vorna::net {

// Owns one descriptor.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class OpenFileCache {
 public:
  OpenFileCache(std::size_t capacity, std::chrono::milliseconds validity)
      : capacity_(capacity), validity_(validity) {}

  // The cached descriptor of `path` with its status in `st`, or null (the caller opens the
  // file itself). The status is the entry's last one while ClientReads::now() is still the
  // count it was taken at, else a new fstat, remembered in turn. An expired or unlinked entry
  // is dropped.
  std::shared_ptr<const SharedFd> find(const std::string& path, struct stat& st);
  // Remembers a regular file just opened under `path`, with the status `st` that fstat gave it
  // at the current ClientReads count.
  void store(const std::string& path, std::shared_ptr<const SharedFd> fd, const struct stat& st);
  // The whole content of the file that `fd` holds as the entry of `path`, read once and kept
  // while the file's inode, size and modification and change times stay those of `st` (a file
  // modified in the last second or two is read again each time); null when `path` has another
  // entry (or none), the file is larger than `kMaxContent`, or it could not be read whole.
  static constexpr std::int64_t kMaxContent = 16 * 1024;
  std::shared_ptr<const std::string> content(const std::string& path, const SharedFd* fd,
                                             const struct stat& st);
  std::size_t size() const { return entries_.size(); }

  // The cache of the calling thread (64 files, one second).
  static OpenFileCache& forThisThread();

 private:
  struct Entry {
    std::shared_ptr<const SharedFd> fd;
    std::chrono::steady_clock::time_point expires;
    // The last fstat of `fd`, taken when ClientReads::now() was `statusReads`.
    struct stat status {};
    std::uint64_t statusReads = 0;
    // Filled on the first content() call; `contentStamp` is the stat it was read under.
    std::shared_ptr<const std::string> content;
    struct stat contentStamp {};
  };
  std::size_t capacity_;
  std::chrono::milliseconds validity_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vorna::net

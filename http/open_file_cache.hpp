#pragma once
// A small cache of open regular files, one per engine thread, so that a file asked for again
// within a moment is sent without looking its name up, opening and closing it again.
//
// An entry is used only while it is younger than the validity and the file it holds is still
// linked (a file deleted or replaced by a rename is opened afresh). Size and modification time
// come from the entry's last fstat when
// - the thread's ClientReads count has not moved since it was taken (no client bytes read and
//   no file-writing work ended on this thread: the status is as fresh as a new one for every
//   request the thread holds), or
// - the entry keeps the file's whole content under that very status (a small file unchanged
//   for seconds, see `content`), the status is younger than the status freshness, and no
//   file-writing work of this process (a console upload or site action, a preprocessor run)
//   has ended since, on any thread: the answer is then the kept content with the status it
//   was read under, whole and consistent ("status may lag", see `find`);
// and from a new fstat otherwise. So a change made through the server is seen by every request
// read after it; one made by another process (an editor, a deployment) to a small settled file
// by every request read more than the status freshness after it, and to any other file by
// every request read after it. A busy small file costs one fstat per freshness period instead
// of one per request: on a virtual machine that system call weighs as much as the rest of the
// answer. What the cache can hide for at most the validity: a changed permission, or a moved
// directory above the file.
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
  OpenFileCache(std::size_t capacity, std::chrono::milliseconds validity,
                std::chrono::milliseconds statusFreshness = std::chrono::milliseconds(0))
      : capacity_(capacity), validity_(validity), statusFreshness_(statusFreshness) {}

  // The cached descriptor of `path` with its status in `st`, or null (the caller opens the
  // file itself). The status is the entry's last one while it is fresh enough (see above),
  // else a new fstat, remembered in turn. `statusMayLag` tells that the status is a recent one
  // kept for the kept content: it describes that content, not necessarily the file now, so
  // the answer must be sent from the content. An expired or unlinked entry is dropped.
  std::shared_ptr<const SharedFd> find(const std::string& path, struct stat& st,
                                       bool& statusMayLag);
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

  // The cache of the calling thread (64 files, one second, statuses fresh for 20 ms).
  static OpenFileCache& forThisThread();

 private:
  struct Entry {
    std::shared_ptr<const SharedFd> fd;
    std::chrono::steady_clock::time_point expires;
    // The last fstat of `fd`, taken at `statusTaken`, when ClientReads::now() was
    // `statusReads` and ClientReads::fileWorkDone() was `statusWork`.
    struct stat status {};
    std::uint64_t statusReads = 0;
    std::uint64_t statusWork = 0;
    std::chrono::steady_clock::time_point statusTaken;
    // Filled on the first content() call; `contentStamp` is the stat it was read under.
    std::shared_ptr<const std::string> content;
    struct stat contentStamp {};
  };
  std::size_t capacity_;
  std::chrono::milliseconds validity_;
  std::chrono::milliseconds statusFreshness_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vorna::net

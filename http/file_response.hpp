#pragma once
// The static-file response: answers a request with a file (or with content held in memory),
// with conditional requests (RFC 9110 section 13), byte ranges (RFC 9110 section 14) and a
// content type from the response, the extension table or sniffing. Every error answer goes
// through `Error`, so the operator's response pages are used.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/open_file_cache.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/http_message.hpp"

namespace vorna::net {

// True when an element of `path`, split at "/" and "\", is "..": such a path is refused (400)
// wherever a request names a file.
bool hasParentElement(std::string_view path);

// Answers `r` with the file at `absolutePath`:
// - 400 when the decoded request path has a ".." element (split at '/' and '\');
// - 301 to "./" (plus "?" and the raw query) when the decoded request path ends in
//   "/index.html";
// - 404 when the file does not exist, 403 when it may not be opened, 500 for any other failure
//   (a directory or other non-regular file included);
// - otherwise the file, with Last-Modified, the conditional answers 304 and 412, ranges (206,
//   416), Accept-Ranges, and Content-Length unless the response has a Content-Encoding. A
//   Content-Type already set on the response is kept, even an empty one. HEAD gets the headers
//   of GET and no body. The body goes out through ResponseWriter::writeFile.
// The file is never read whole: at most its first 512 bytes, for sniffing.
Awaitable<void> serveFile(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                          const std::string& absolutePath);

// A regular file opened for reading, with its size and modification time as fstat gave them
// when it was opened, or as the cache kept them while that is as fresh (OpenFileCache::find).
// Shares the descriptor with the thread's open-file cache.
class OpenedFile {
 public:
  // How a path turned out when it was opened.
  enum class Kind { missing, directory, regular, other };
  // Opens `path` (never blocking on a FIFO) and examines what was opened: a regular file comes
  // from `cache` when it holds it, else it is opened, kept open and stored there; for anything
  // else the descriptor is closed. A path that cannot be opened (permissions, a dangling link)
  // is examined by name instead, so that existence is judged as stat(2) judges it; a NUL byte
  // in the path counts as missing.
  static OpenedFile open(const std::string& path, OpenFileCache& cache);
  static OpenedFile open(const std::string& path) {
    return open(path, OpenFileCache::forThisThread());
  }

  // The whole content of a small file as kept by the cache it came from; null when it is not
  // kept there (see OpenFileCache::content).
  std::shared_ptr<const std::string> cachedContent(const std::string& path) const {
    return cache_ && fd_ ? cache_->content(path, fd_.get(), stat_) : nullptr;
  }

  Kind kind() const { return kind_; }
  bool isOpen() const { return fd_ != nullptr; }
  // The status is the one the cache keeps its content under, recent but possibly not the
  // file's own any more: the answer must come from cachedContent (see OpenFileCache::find).
  bool statusMayLag() const { return statusMayLag_; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  std::int64_t size() const { return static_cast<std::int64_t>(stat_.st_size); }
  std::int64_t modified() const {
    return static_cast<std::int64_t>(stat_.st_mtim.tv_sec);
  }  // Unix s
  void reset() { fd_.reset(); }

 private:
  std::shared_ptr<const SharedFd> fd_;
  OpenFileCache* cache_ = nullptr;  // the cache holding fd_, if any
  struct stat stat_ {};             // as examined when opened; zero when missing
  Kind kind_ = Kind::missing;
  bool statusMayLag_ = false;
};

// As above, with the file already opened by OpenedFile::open (not open: opened here as above).
Awaitable<void> serveFile(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                          const std::string& absolutePath, OpenedFile file);

// Answers `r` with `content`, which has no modification time: no Last-Modified and no date
// conditions, but entity-tag conditions (against an ETag the response carries) and ranges as
// for a file. `name` gives the extension for the content type. No path checks are made.
Awaitable<void> serveContent(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                             std::string_view name, std::string_view content);

}  // namespace vorna::net

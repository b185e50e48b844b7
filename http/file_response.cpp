#include "http/file_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>

#include "base/file_io.hpp"
#include "http/conditional_requests.hpp"
#include "http/http_ranges.hpp"
#include "http/mime_types.hpp"
#include "net/http/content_sniff.hpp"
#include "net/http/error_pages.hpp"
#include "net/http/http_date.hpp"

namespace vorna::net {
namespace {

// Where the bytes of the answer come from.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::int64_t size() const = 0;
  // Fills `out` from the start of the content, up to its end; returns the bytes read, or -1.
  virtual std::int64_t readPrefix(std::span<char> out) = 0;
  // The writer's own operation, handed back without a coroutine of its own.
  virtual Awaitable<std::error_code> send(ResponseWriter& w, std::int64_t offset,
                                          std::int64_t length) = 0;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  std::int64_t size() const override { return size_; }
  std::int64_t readPrefix(std::span<char> out) override {
    std::error_code ec;
    const std::size_t got = readAt(fd_, out, 0, ec);
    return ec ? -1 : static_cast<std::int64_t>(got);
  }
  Awaitable<std::error_code> send(ResponseWriter& w, std::int64_t offset,
                                  std::int64_t length) override {
    return w.writeFile(fd_, offset, length);
  }

 private:
  int fd_;
  std::int64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view content) : content_(content) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(content_.size()); }
  std::int64_t readPrefix(std::span<char> out) override {
    std::size_t n = std::min(out.size(), content_.size());
    std::copy_n(content_.data(), n, out.data());
    return static_cast<std::int64_t>(n);
  }
  Awaitable<std::error_code> send(ResponseWriter& w, std::int64_t offset,
                                  std::int64_t length) override {
    return w.write(
        content_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }

 private:
  std::string_view content_;
};

int statusForOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Drops the representation metadata a 304 must not describe (RFC 9110 section 15.4.5);
// Last-Modified stays only as the validator when there is no entity tag.
void answerNotModified(ResponseWriter& w) {
  HeaderTable& h = w.header();
  h.erase("Content-Type");
  h.erase("Content-Length");
  h.erase("Content-Encoding");
  if (h.has("ETag")) h.erase("Last-Modified");
  w.writeHeader(304);
}

// What the answer's body is once conditions and ranges are settled.
struct BodyPlan {
  int status = 200;
  std::int64_t length = 0;
  std::optional<ByteRangesLayout> multipart;  // several ranges
  std::int64_t offset = 0;                    // the single range's start otherwise
};

// Sets Last-Modified from a known modification time and returns the time the conditions may
// use: none for a zero time, which tells nothing.
std::optional<std::int64_t> setLastModified(HeaderTable& h, std::optional<std::int64_t> modified) {
  if (!modified || *modified == 0) return std::nullopt;
  // A busy file is asked for again and again with the same time: its text is kept.
  thread_local CachedHttpDate lastText;
  h.set("Last-Modified", lastText.at(*modified));
  return modified;
}

// Answers 412 or 304 when the request's conditions say so (true); otherwise passes on, with
// `honourRange` false when an If-Range did not match.
bool answeredByConditions(ResponseWriter& w, const Request& r, std::optional<std::int64_t> modified,
                          bool& honourRange) {
  const std::string etag(w.header().get("ETag"));
  const ConditionalOutcome condition = evaluateConditionals(r.method, r.headers, {modified, etag});
  if (condition.kind == ConditionalOutcome::Kind::Failed) {
    w.writeHeader(412);
    return true;
  }
  if (condition.kind == ConditionalOutcome::Kind::NotModified) {
    answerNotModified(w);
    return true;
  }
  honourRange = condition.honourRange;
  return false;
}

// Settles the Content-Type field: the response's own, else the extension's, else sniffed from
// the first bytes. False when those bytes cannot be read.
bool settleType(ResponseWriter& w, std::string_view name, Source& source) {
  HeaderTable& h = w.header();
  if (h.has("Content-Type")) return true;
  std::string_view contentType = mimeTypeByExtension(fileExtension(name));
  if (contentType.empty()) {
    char sample[kSniffLength];
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(source.size(), kSniffLength));
    std::int64_t n = source.readPrefix(std::span(sample, want));
    if (n < 0) return false;
    contentType = sniffContentType(std::string_view(sample, static_cast<std::size_t>(n)));
  }
  h.set("Content-Type", contentType);
  return true;
}

// The ranges of a GET or HEAD with one Range field, when the conditions let it through.
RangeSelection requestedRanges(const Request& r, bool honourRange, std::int64_t size) {
  if (honourRange && isGetOrHead(r.method) && r.headers.count("Range") == 1) {
    return selectRanges(r.headers.get("Range"), size);
  }
  return {};
}

// The status, length and range fields of the body for `selection`: the whole content (200),
// one range with Content-Range, or several as multipart/byteranges (206).
BodyPlan planBody(HeaderTable& h, const RangeSelection& selection, std::int64_t size) {
  BodyPlan plan;
  plan.length = size;
  if (selection.kind != RangeSelection::Kind::Partial) return plan;
  plan.status = 206;
  if (selection.ranges.size() == 1) {
    h.set("Content-Range", contentRangeValue(selection.ranges.front(), size));
    plan.length = selection.ranges.front().length;
    plan.offset = selection.ranges.front().first;
  } else {
    // Each part repeats the type of the whole representation.
    plan.multipart.emplace(makeByteRangesBoundary(), std::string(h.get("Content-Type")), size);
    h.set("Content-Type", plan.multipart->mediaType());
    plan.length = plan.multipart->bodyLength(selection.ranges);
  }
  return plan;
}

// Sends the parts of a multipart body; a failed write ends it.
Awaitable<std::error_code> sendParts(ResponseWriter& w, Source& source, RangeSelection selection,
                                     BodyPlan plan) {
  bool first = true;
  for (const ByteRange& range : selection.ranges) {
    std::error_code ec = co_await w.write(plan.multipart->partHead(range, first));
    if (!ec) ec = co_await source.send(w, range.first, range.length);
    if (ec) co_return ec;
    first = false;
  }
  co_return co_await w.write(plan.multipart->closing());
}

Awaitable<std::error_code> errorAnswer(const ErrorPageRenderer& pages, ResponseWriter& w,
                                       std::string_view message, int code) {
  co_await Error(pages, w, message, code);
  co_return std::error_code{};
}

// What is left to write once an answer's head is settled: its body or an error page. A failed
// write ends it; the engine then closes the connection.
using AnswerRest = std::optional<Awaitable<std::error_code>>;

// Everything after the file (or content) is known, in steps that each answer or pass on:
// validators and conditions, type, ranges, head; the body is what is left. No coroutine of its
// own: a whole body goes out through the writer's own write. `source` must outlive the rest.
AnswerRest answer(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                  std::string_view name, std::optional<std::int64_t> modified, Source& source) {
  HeaderTable& h = w.header();
  modified = setLastModified(h, modified);
  bool honourRange = true;
  if (answeredByConditions(w, r, modified, honourRange)) return std::nullopt;

  if (!settleType(w, name, source)) return errorAnswer(pages, w, "cannot read the file", 500);

  const std::int64_t size = source.size();
  RangeSelection selection = requestedRanges(r, honourRange, size);
  h.set("Accept-Ranges", "bytes");
  if (selection.kind == RangeSelection::Kind::Unsatisfiable) {
    h.set("Content-Range", unsatisfiedRangeValue(size));
    return errorAnswer(pages, w, "range not satisfiable", 416);
  }

  BodyPlan plan = planBody(h, selection, size);
  if (!h.has("Content-Encoding")) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, plan.length);
    h.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  w.writeHeader(plan.status);
  if (r.method == "HEAD") return std::nullopt;
  if (plan.multipart) return sendParts(w, source, std::move(selection), std::move(plan));
  if (plan.length > 0) return source.send(w, plan.offset, plan.length);
  return std::nullopt;
}

}  // namespace

bool hasParentElement(std::string_view path) {
  // Nearly every path holds no ".." at all: one search settles those.
  if (path.find("..") == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

namespace {

// A request path ending in "/index.html" is sent to "./" (with its query).
bool indexPageRedirect(ResponseWriter& w, const Request& r) {
  constexpr std::string_view kIndexPage = "/index.html";
  if (!r.path.ends_with(kIndexPage)) return false;
  std::string location = "./";
  if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
  w.header().set("Location", location);
  w.writeHeader(301);
  return true;
}

}  // namespace

Awaitable<void> serveFile(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                          const std::string& absolutePath) {
  if (hasParentElement(r.path)) {
    co_await Error(pages, w, "invalid URL path", 400);
    co_return;
  }
  if (indexPageRedirect(w, r)) co_return;

  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below like any non-file.
  UniqueFd fd(::open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int error = errno;
    co_await Error(pages, w, "cannot open the file", statusForOpenError(error));
    co_return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    co_await Error(pages, w, "not a regular file", 500);
    co_return;
  }
  FileSource source(fd.get(), static_cast<std::int64_t>(st.st_size));
  AnswerRest rest =
      answer(pages, w, r, absolutePath, static_cast<std::int64_t>(st.st_mtim.tv_sec), source);
  if (rest) co_await std::move(*rest);
}

OpenedFile OpenedFile::open(const std::string& path, OpenFileCache& cache) {
  OpenedFile file;
  if (path.find('\0') != std::string::npos) return file;
  struct stat st {};
  if ((file.fd_ = cache.find(path, st, file.statusMayLag_))) {
    file.cache_ = &cache;
  } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
             fd >= 0) {
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      file.kind_ = Kind::other;  // it exists, but nothing more can be said
      return file;
    }
    if (S_ISREG(st.st_mode)) {
      file.fd_ = std::make_shared<const SharedFd>(fd);
      cache.store(path, file.fd_, st);
      file.cache_ = &cache;
    } else {
      ::close(fd);
    }
  } else if (::stat(path.c_str(), &st) != 0) {
    return file;
  }
  file.stat_ = st;
  file.kind_ = S_ISDIR(st.st_mode)   ? Kind::directory
               : S_ISREG(st.st_mode) ? Kind::regular
                                     : Kind::other;
  return file;
}

Awaitable<void> serveFile(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                          const std::string& absolutePath, OpenedFile file) {
  // A small file goes out from the copy kept with its cached descriptor: one write with the
  // head, no read or sendfile per request. Not with a Content-Encoding: such a body is sent
  // without a length, as from the file, and a buffered write would be given one.
  std::shared_ptr<const std::string> content;
  if (file.isOpen() && !w.header().has("Content-Encoding")) {
    content = file.cachedContent(absolutePath);
  }
  // A status that may lag describes the kept content only: without it, the file is looked at
  // afresh.
  if (!file.isOpen() || (file.statusMayLag() && !content)) {
    co_await serveFile(pages, w, r, absolutePath);
    co_return;
  }
  if (hasParentElement(r.path)) {
    co_await Error(pages, w, "invalid URL path", 400);
    co_return;
  }
  if (indexPageRedirect(w, r)) co_return;
  MemorySource inMemory(content ? std::string_view(*content) : std::string_view());
  FileSource onDisk(file.fd(), file.size());
  Source& source = content ? static_cast<Source&>(inMemory) : onDisk;
  if (AnswerRest rest = answer(pages, w, r, absolutePath, file.modified(), source)) {
    co_await std::move(*rest);
  }
}

Awaitable<void> serveContent(const ErrorPageRenderer& pages, ResponseWriter& w, const Request& r,
                             std::string_view name, std::string_view content) {
  MemorySource source(content);
  if (AnswerRest rest = answer(pages, w, r, name, std::nullopt, source)) co_await std::move(*rest);
}

}  // namespace vorna::net

#include "console/content_upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/file_io.hpp"

namespace vorna::console {
namespace {

// Mode of every directory and file an upload creates, before the umask.
constexpr mode_t kCreateMode = 0766;

// Owns one descriptor and closes it on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  void release() { fd_ = -1; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The names in the directory open at `dirFd`, without "." and "..", or nothing when it cannot
// be listed. The whole list is read before anything is deleted, so a listing that fails half way
// leaves the directory as it was.
std::optional<std::vector<std::string>> listEntries(int dirFd) {
  // fdopendir takes over the descriptor it is given; a duplicate keeps `dirFd` open for the rest.
  Fd listFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listFd.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return std::nullopt;
  listFd.release();  // closedir closes it

  std::vector<std::string> names;
  bool listed = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listed = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (!listed) return std::nullopt;
  return names;
}

// Removes `name` if one delete can: unlinkat without AT_REMOVEDIR removes a symbolic link itself,
// never its target; a directory goes only when empty. Anything else stays where it is.
void removeEntry(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return;
  // Linux refuses to unlink a directory with EISDIR; POSIX allows EPERM.
  if (errno == EISDIR || errno == EPERM) ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// Where an uploaded file goes below the content directory.
struct Placement {
  std::string_view directory;  // "" or elements each ending in "/", e.g. "css/img/"
  std::string_view baseName;
};

// The placement of `fileName`, or nothing when the name could reach outside the content
// directory or names no file.
std::optional<Placement> placementOf(std::string_view fileName) {
  // The browser sends no NUL; one would cut the name short at the system call.
  if (fileName.find('\0') != std::string_view::npos) return std::nullopt;

  // The first element is the name of the folder the operator picked, not part of the content.
  std::string_view name = fileName;
  if (const auto slash = name.find('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.starts_with('/')) return std::nullopt;

  const auto lastSlash = name.rfind('/');
  const std::string_view directory =
      lastSlash == std::string_view::npos ? std::string_view() : name.substr(0, lastSlash + 1);
  // Some clients send a Windows path ("C:\dir\f.txt") as the file name: the base name is what
  // follows the last separator of either kind, and text before a "\" is dropped, never walked.
  const auto lastSeparator = name.find_last_of("/\\");
  const std::string_view baseName =
      lastSeparator == std::string_view::npos ? name : name.substr(lastSeparator + 1);

  if (baseName.empty() || baseName == "." || baseName == "..") return std::nullopt;
  if (directory.find("..") != std::string_view::npos) return std::nullopt;
  if (directory.find('\\') != std::string_view::npos) return std::nullopt;
  if (directory.find("//") != std::string_view::npos) return std::nullopt;
  return Placement{directory, baseName};
}

// Opens `directory` below `contentFd`, making each missing element on the way. O_NOFOLLOW on
// every step: a symbolic link already inside the content directory, even one to a directory,
// fails the walk instead of leading out of it. Invalid when an element cannot be made or opened.
Fd openDirectoryBelow(int contentFd, std::string_view directory) {
  Fd current(::fcntl(contentFd, F_DUPFD_CLOEXEC, 0));
  while (current.valid() && !directory.empty()) {
    const auto slash = directory.find('/');
    const std::string element(directory.substr(0, slash));
    directory.remove_prefix(slash + 1);

    if (::mkdirat(current.get(), element.c_str(), kCreateMode) != 0 && errno != EEXIST) return Fd();
    // An existing element that is not a real directory fails here (ENOTDIR, or ELOOP for a link).
    current = Fd(
        ::openat(current.get(), element.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
  }
  return current;
}

// Writes `content` as `baseName` in the directory open at `dirFd`; a file that cannot be opened
// or written is left as it is.
void writeFile(int dirFd, const std::string& baseName, std::string_view content) {
  // O_NOFOLLOW: a symbolic link planted at this name fails with ELOOP rather than being written
  // through (O_CREAT would otherwise even create a dangling link's target).
  // O_NONBLOCK: a FIFO planted here fails with ENXIO rather than waiting for a reader forever.
  Fd file(::openat(dirFd, baseName.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   kCreateMode));
  if (!file.valid()) return;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  // A failed write skips the rest of this file only; the upload goes on.
  writeAll(file.get(), content);
}

}  // namespace

UploadOutcome replaceContent(const std::string& contentDir,
                             const std::vector<UploadedFile>& files) {
  const Fd contentFd(::open(contentDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!contentFd.valid()) return UploadOutcome::DirectoryUnreadable;
  const auto entries = listEntries(contentFd.get());
  if (!entries) return UploadOutcome::DirectoryUnreadable;

  for (const std::string& name : *entries) removeEntry(contentFd.get(), name);

  for (const UploadedFile& file : files) {
    const auto placement = placementOf(file.fileName);
    if (!placement) continue;
    const Fd dirFd = openDirectoryBelow(contentFd.get(), placement->directory);
    if (!dirFd.valid()) continue;
    writeFile(dirFd.get(), std::string(placement->baseName), file.content);
  }
  return UploadOutcome::Done;
}

}  // namespace vorna::console

#include "core/site_changes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/host_names.hpp"
#include "core/site_registry.hpp"

namespace vorna {
namespace {

// What the pass depends on in a watched directory: entries made, removed or renamed, the
// permissions and owners of the directory and of its entries, and the directory itself going.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose events report every change made to them. On network and FUSE file
// systems changes made elsewhere go unseen.
bool reportsEveryChange(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // ZFS
      return true;
    default:
      return false;
  }
}

// True when the names of `dir` ignore case (a casefolded ext4, f2fs or tmpfs directory), or
// when that cannot be told: a pass that examines a name from an event would then find a
// directory that the full listing spells otherwise.
bool mayFoldCase(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
  const bool folds = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  ::close(fd);
  return folds;
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;  // 0 when the kernel does not tell

  bool operator==(const Identity&) const = default;
};

// `flags`: AT_SYMLINK_NOFOLLOW or 0. `mode` receives the file type.
bool identify(const std::string& path, int flags, Identity& id, mode_t* mode = nullptr) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) {
    return false;
  }
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.inode = sx.stx_ino;
  id.mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  if (mode) *mode = sx.stx_mode;
  return true;
}

// A path as /proc/self/mountinfo writes it: space, tab, newline and backslash in octal.
std::string mountinfoPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// The lines of the mount table (read from the start through `fd`) whose mount point begins
// with `prefix`, sorted.
bool mountsUnder(int fd, const std::string& prefix, std::vector<std::string>& lines) {
  lines.clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::string_view field = line;
    for (int skip = 0; skip < 4; ++skip) {
      const std::size_t space = field.find(' ');
      field = space == std::string_view::npos ? std::string_view() : field.substr(space + 1);
    }
    const std::string_view mountPoint = field.substr(0, field.find(' '));
    if (mountPoint.starts_with(prefix)) lines.emplace_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return true;
}

}  // namespace

SiteChanges::~SiteChanges() { stop(); }

void SiteChanges::stop() {
  if (events_ >= 0) ::close(events_);
  if (mounts_ >= 0) ::close(mounts_);
  events_ = -1;
  mounts_ = -1;
  startWatch_ = -1;
  startDir_.clear();
  contentDir_.clear();
  mountsUnder_.clear();
  siteOfWatch_.clear();
  pending_.clear();
  again_.clear();
}

int SiteChanges::start(const std::string& startDir, const std::string& contentDir,
                       std::vector<std::string>& names) {
  stop();
  // The content folder must be one entry of each site directory, so that the site directory's
  // watch sees it.
  const bool oneEntry = !contentDir.empty() && contentDir != "." && contentDir != ".." &&
                        contentDir.find('/') == std::string::npos;
  if (oneEntry && !startDir.empty()) watchStartDirectory(startDir, contentDir);
  // Listed after the watch is in place: whatever changes after the listing makes an event.
  const int error = listDirectory(startDir, names);
  if (error != 0) {
    stop();
    return error;
  }
  return 0;
}

void SiteChanges::watchStartDirectory(const std::string& dir, const std::string& contentDir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0 || !reportsEveryChange(fs.f_type) || mayFoldCase(dir)) {
    return;
  }
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return;
  std::string prefix = mountinfoPath(real);
  std::free(real);
  if (prefix.back() != '/') prefix += '/';
  // Opened before the table is read: any later change makes it poll readable.
  const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) return;
  Identity before;
  if (!mountsUnder(mounts, prefix, mountsUnder_) || !identify(dir, 0, before)) {
    ::close(mounts);
    mountsUnder_.clear();
    return;
  }
  const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  const int watch =
      events < 0 ? -1 : ::inotify_add_watch(events, dir.c_str(), kEvents | IN_ONLYDIR);
  // The directory looked at before and after the watch was added must be one and the same, or
  // the watch may be on a directory that another has replaced since.
  Identity after;
  if (watch < 0 || !identify(dir, 0, after) || !(before == after)) {
    if (events >= 0) ::close(events);
    ::close(mounts);
    mountsUnder_.clear();
    return;
  }
  events_ = events;
  mounts_ = mounts;
  startWatch_ = watch;
  startDir_ = dir;
  contentDir_ = contentDir;
  mountPrefix_ = std::move(prefix);
  startDevice_ = after.device;
  startInode_ = after.inode;
  startMount_ = after.mount;
}

bool SiteChanges::resume(const std::string& startDir, const std::string& contentDir) {
  if (!watching()) return false;
  if (startDir != startDir_ || contentDir != contentDir_ || !drainEvents() ||
      !sameStartDirectory() || !sameMounts()) {
    stop();
    return false;
  }
  return true;
}

bool SiteChanges::drainEvents() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(events_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) return false;
      if (event->wd == startWatch_) {
        // An event without a name is about the start directory itself.
        if (event->len == 0) return false;
        pending_.insert(event->name);
        continue;
      }
      auto it = siteOfWatch_.find(event->wd);
      if (it == siteOfWatch_.end()) continue;
      pending_.insert(it->second);
      if ((event->mask & IN_IGNORED) != 0) siteOfWatch_.erase(it);
    }
  }
}

// The start directory's watch says nothing of the directories above it: one of them renamed,
// or mounted over, puts another directory at the start directory's path.
bool SiteChanges::sameStartDirectory() const {
  Identity now;
  return identify(startDir_, 0, now) && now.device == startDevice_ && now.inode == startInode_ &&
         now.mount == startMount_;
}

bool SiteChanges::sameMounts() {
  pollfd p{mounts_, POLLPRI, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if ((p.revents & (POLLPRI | POLLERR)) == 0) return true;
  // Some mount changed; only those under the start directory matter.
  std::vector<std::string> now;
  return mountsUnder(mounts_, mountPrefix_, now) && now == mountsUnder_;
}

bool SiteChanges::watchable(const std::string& path, bool& directory) const {
  directory = false;
  Identity id;
  mode_t mode = 0;
  if (!identify(path, AT_SYMLINK_NOFOLLOW, id, &mode)) {
    // Nothing there: the watch of the directory above sees it come.
    return errno == ENOENT || errno == ENOTDIR;
  }
  // A symbolic link may be pointed elsewhere, or its target changed, without an event here.
  if (S_ISLNK(mode)) return false;
  if (!S_ISDIR(mode)) return true;
  // Under another mount point, the events of its root reach no watch of ours.
  if (id.device != startDevice_ || (startMount_ != 0 && id.mount != startMount_)) return false;
  directory = true;
  return true;
}

bool SiteChanges::addWatch(const std::string& path, const std::string& name) {
  const int watch =
      ::inotify_add_watch(events_, path.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  // ENOSPC: the system's limit of watches per user is reached.
  if (watch < 0) return false;
  // A directory already watched (moved here from another site) gets the same descriptor; it
  // belongs to this site now, and the other site, which lost it, is pending already.
  siteOfWatch_[watch] = name;
  return true;
}

void SiteChanges::watchSite(const std::string& name) {
  again_.erase(name);
  if (!watching()) return;
  const std::string dir = startDir_ + name;
  bool directory = false;
  if (!watchable(dir, directory)) return keepPending(name);
  if (!directory) return;
  if (!addWatch(dir, name)) return keepPending(name);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return keepPending(name);
  const std::string site = putWildcards(name);
  bool faithful = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) faithful = false;
      break;
    }
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    const std::string path = dir + "/" + std::string(entryName);
    bool isDirectory = false;
    if (entryName == contentDir_ && !watchable(path, isDirectory)) faithful = false;
    // Only a name that can make a pair can be a subdomain directory.
    if (!pairNameOk(site, putWildcards(entryName))) continue;
    if (!watchable(path, isDirectory)) {
      faithful = false;
      continue;
    }
    if (!isDirectory) continue;
    bool contentIsDirectory = false;
    if (!addWatch(path, name) || !watchable(path + "/" + contentDir_, contentIsDirectory)) {
      faithful = false;
    }
  }
  ::closedir(d);
  if (!faithful) keepPending(name);
}

void SiteChanges::examined(const std::string& name) {
  if (!again_.contains(name)) pending_.erase(name);
}

void SiteChanges::keepPending(const std::string& name) {
  again_.insert(name);
  pending_.insert(name);
}

}  // namespace vorna

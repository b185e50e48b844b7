#include "certs/certificate_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/durable_file.hpp"
#include "base/file_io.hpp"

namespace vorna::certs {
namespace {

// A source file's content and permissions; nullopt when it is not a readable regular file.
struct Source {
  std::string content;
  mode_t mode = 0;
};
std::optional<Source> readSource(const std::string& path) {
  // Non-blocking, so that a FIFO under the name fails the check below instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Source> source;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    source.emplace();
    source->mode = st.st_mode & 0777;
    source->content.resize(static_cast<std::size_t>(st.st_size));
    std::error_code ec;
    source->content.resize(readAt(fd, source->content, 0, ec));
    if (ec) source.reset();
  }
  ::close(fd);
  return source;
}

// A second (hard) link to `path` under a free temporary name beside it, "" on failure. The name
// has the staging pattern, so that one a crash leaves behind is removed like the others.
std::string secondName(const std::string& path) {
  std::string name = path + ".XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  // Only this job writes here, so the name freed is still free for the link.
  ::unlink(name.c_str());
  if (::link(path.c_str(), name.c_str()) != 0) return {};
  return name;
}

}  // namespace

PairInstall installCertificatePair(const std::string& newChain, const std::string& newKey,
                                   const std::string& chainPath, const std::string& keyPath) {
  removeStagedLeftovers(keyPath);
  removeStagedLeftovers(chainPath);

  // Everything that can fail for want of space or rights happens here, before either file in
  // place is touched.
  const std::optional<Source> key = readSource(newKey);
  if (!key) return PairInstall::keyFailed;
  const std::optional<Source> chain = readSource(newChain);
  if (!chain) return PairInstall::chainFailed;
  const StagedFile stagedKey = stageFile(keyPath, key->content, 0600);
  if (!stagedKey.ok()) return PairInstall::keyFailed;
  const StagedFile stagedChain = stageFile(chainPath, chain->content, chain->mode);
  if (!stagedChain.ok()) {
    ::unlink(stagedKey.path.c_str());
    return PairInstall::chainFailed;
  }
  auto dropStaged = [&] {
    ::unlink(stagedKey.path.c_str());
    ::unlink(stagedChain.path.c_str());
  };

  // The key first. An old key keeps a second name until the chain is in place too, so that it
  // can be put back should the chain not follow.
  struct stat old {};
  const bool hadKey = ::lstat(keyPath.c_str(), &old) == 0;
  if (hadKey && S_ISDIR(old.st_mode)) {
    dropStaged();
    return PairInstall::keyFailed;
  }
  // Empty where the file system has no hard links: the key is then replaced without a way back.
  const std::string oldKey = hadKey ? secondName(keyPath) : std::string();
  auto dropOldKey = [&] {
    if (!oldKey.empty()) ::unlink(oldKey.c_str());
  };
  if (::rename(stagedKey.path.c_str(), keyPath.c_str()) != 0) {
    dropOldKey();
    dropStaged();
    return PairInstall::keyFailed;
  }

  if (::rename(stagedChain.path.c_str(), chainPath.c_str()) != 0) {
    if (!oldKey.empty()) {
      ::rename(oldKey.c_str(), keyPath.c_str());
    } else if (!hadKey) {
      ::unlink(keyPath.c_str());
    }
    dropStaged();
    return PairInstall::chainFailed;
  }
  dropOldKey();

  // The renames are in place for every reader; flushing the directories makes them survive a
  // power cut. A failure here could not be undone, and the pair is complete either way.
  syncParentDirectory(keyPath);
  if (chainPath.substr(0, chainPath.rfind('/')) != keyPath.substr(0, keyPath.rfind('/'))) {
    syncParentDirectory(chainPath);
  }
  ::unlink(newKey.c_str());
  ::unlink(newChain.c_str());
  return PairInstall::installed;
}

}  // namespace vorna::certs

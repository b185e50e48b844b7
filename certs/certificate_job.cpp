/*
 * Obtains certificates by running an external program for one host at a time and installing the
 * files it leaves. obtainCertificate sorts each request: held back during a hold, scheduled in
 * retries_, or handed to the worker through started_. The worker runs the program and records the
 * outcome in the host's options; the timer submits due retries through obtainCertificate again.
 * mutex_ guards the queues and flags both threads share and is taken inside the tables lock, so
 * neither thread may hold it while it calls tables_.
 */
#include "certs/certificate_job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/child_process.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "certs/certificate_files.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"

extern char** environ;

namespace vorna::certs {
namespace {

// Modification time of `path`, following links; nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string certificatesDirectory(const Tables& tables) {
  std::string dir(tables.settings.startDir);
  dir += tables.settings.certificatesFolder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool ensureCertificatesDirectory(const std::string& dir) {
  struct stat st {};
  // A directory that is already there keeps its permissions; only one created here is narrowed to
  // its owner, and parents created on the way keep their default mode.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  writeAll(STDOUT_FILENO, "Try to create certificates dir.");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

// Doubles the delay for each failure after the first: 1000 ms and three failures give 4000 ms, if
// the cap is not lower. Stopping at the cap keeps a large count from overflowing, and a negative
// delay counts as zero.
std::int64_t failureDelay(std::int64_t retryDelayMs, int failures) {
  std::int64_t delay = std::max<std::int64_t>(retryDelayMs, 0);
  for (int i = 1; i < failures && delay < kMaxFailureDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxFailureDelayMs);
}

InstalledCertificate installedCertificate(const std::string& chainPath, const std::string& keyPath,
                                          std::chrono::system_clock::time_point now) {
  if (!isFile(chainPath) || !isFile(keyPath)) return InstalledCertificate::missing;
  auto keyTime = modified(keyPath);
  if (!keyTime) return InstalledCertificate::missing;
  // An age of exactly the limit is still fresh, and so is a key dated in the future, whose age is
  // negative.
  return now - *keyTime > std::chrono::seconds(kRenewAfterSeconds) ? InstalledCertificate::due
                                                                   : InstalledCertificate::fresh;
}

std::vector<std::string> certbotArguments(const std::string& host, const std::string& email,
                                          const std::string& adapter, const std::string& webroot,
                                          const std::string& workDir) {
  // Without an adapter, certbot proves the host through files in webroot; with one, webroot goes
  // unused. Either way --config-dir puts the archive that scanArchive reads under workDir.
  if (adapter.empty()) {
    return {"certonly",    "-d", host,  "--webroot",      "--webroot-path", webroot, "-n",
            "--agree-tos", "-m", email, "--no-eff-email", "--config-dir",   workDir};
  }
  return {"certonly",    "-d", host,  "--" + adapter,   "-n",
          "--agree-tos", "-m", email, "--no-eff-email", "--config-dir",
          workDir};
}

ArchiveFiles scanArchive(const std::string& workDir, std::chrono::system_clock::time_point now) {
  ArchiveFiles found;
  const std::string archive = workDir + "/archive/";
  std::vector<std::string> subdirs;
  if (listDirectory(archive, subdirs) != 0) return found;
  found.listable = true;
  for (const std::string& subdir : subdirs) {
    const std::string dir = archive + subdir + "/";
    std::vector<std::string> names;
    if (listDirectory(dir, names) != 0) continue;
    for (const std::string& name : names) {
      // Drops cert1.pem (9 characters) and chain1.pem (10), keeps privkey1.pem (12) and
      // fullchain1.pem (14).
      if (name.size() <= 10) continue;
      auto time = modified(dir + name);
      // Old files are passed over, so a pair from an earlier run is not taken for a new one; of
      // several that match, the last listed wins.
      if (!time || now - *time >= std::chrono::seconds(kArchiveFreshSeconds)) continue;
      if (name.starts_with("full")) found.chain = dir + name;
      if (name.starts_with("priv")) found.key = dir + name;
    }
    // Only the first subfolder that can be listed is searched, even when it holds no match.
    break;
  }
  return found;
}

namespace {

// Keeps the last `max` bytes of `text`, dropping UTF-8 continuation bytes at the cut.
void keepTail(std::string& text, std::size_t max) {
  if (text.size() <= max) return;
  // A cut inside a character moves forward past its remaining bytes, so the result may be shorter
  // than max: keeping 1 byte of a two-byte character leaves nothing.
  std::size_t cut = text.size() - max;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

}  // namespace

std::vector<std::string> programEnvironment(const char* const* env) {
  // What certbot and its plug-ins read: the search path, home, locale and time zone, temporary
  // and configuration folders, the trust store and proxies, and the credentials DNS plug-ins
  // take from the environment. Nothing of the server's own (its console password included).
  static constexpr std::string_view kNames[] = {"PATH",
                                                "HOME",
                                                "USER",
                                                "LOGNAME",
                                                "LANG",
                                                "LANGUAGE",
                                                "TZ",
                                                "TMPDIR",
                                                "SSL_CERT_FILE",
                                                "SSL_CERT_DIR",
                                                "REQUESTS_CA_BUNDLE",
                                                "HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "NO_PROXY",
                                                "http_proxy",
                                                "https_proxy",
                                                "no_proxy"};
  static constexpr std::string_view kPrefixes[] = {"LC_",     "XDG_",   "CERTBOT_", "AWS_",
                                                   "GOOGLE_", "AZURE_", "CLOUDSDK_"};
  std::vector<std::string> kept;
  for (; env && *env; ++env) {
    std::string_view entry(*env);
    // An entry without '=' is taken whole as the name. Names must match exactly, so PATHEXT=x is
    // dropped, while LC_ALL=C is kept for its prefix.
    std::string_view name = entry.substr(0, entry.find('='));
    bool keep = false;
    for (std::string_view n : kNames) keep = keep || name == n;
    for (std::string_view p : kPrefixes) keep = keep || name.starts_with(p);
    if (keep) kept.emplace_back(entry);
  }
  return kept;
}

// Runs the program in a process group of its own, collecting standard output and error through one
// pipe until it closes or the timeout passes, then reaps it. A pipe or spawn failure returns
// before started is set.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const ProgramLimits& limits, ChildGroups* groups) {
  ProgramRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  // The actions run in order: the pipe is on 1 and 2 by now, so closing everything from 3 up
  // leaves the program just its three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const CleanSpawnAttributes attr(/*ownProcessGroup=*/true);

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into these strings, so storage must not grow from here on.
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment = programEnvironment(environ);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process kept a write end open, read would never report the end of the output.
  closeFd(out[1]);
  if (rc != 0) {
    closeFd(out[0]);
    return run;
  }
  run.started = true;
  if (groups != nullptr) groups->add(pid);
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  char buffer[4096];
  for (;;) {
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as a passed deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The whole group: hooks and helpers the program started hold the pipe too.
      ::kill(-pid, SIGKILL);
      run.timedOut = true;
      break;
    }
    pollfd ready{out[0], POLLIN, 0};
    // The one-minute cap keeps a long timeout within poll's int; when it runs out, the loop just
    // looks at the deadline again.
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    // End of file comes when the last holder of the write end closes it, so a helper that outlives
    // the program keeps this loop going until the deadline.
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
      // Trimmed in large steps so that a chatty program costs no quadratic copying.
      if (run.output.size() > 2 * limits.maxOutput) keepTail(run.output, limits.maxOutput);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  closeFd(out[0]);
  keepTail(run.output, limits.maxOutput);
  int status = 0;
  if (groups != nullptr) {
    // Wait for the exit without reaping, so that the group is forgotten as it is reaped.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    while (!groups->reapIfExited(pid, status)) {
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return run;
    }
  }
  if (status != -1 && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

CertificateJobs::CertificateJobs(SharedTables& tables, std::string program,
                                 std::int64_t initialRetryDelayMs, ProgramLimits limits)
    : tables_(tables),
      program_(std::move(program)),
      limits_(limits),
      retryDelay_(initialRetryDelayMs) {
  worker_ = std::thread([this] { workerLoop(); });
  timer_ = std::thread([this] { timerLoop(); });
}

// Waits for the running job, whose program is not signalled here. Both threads may be waiting for
// the tables lock, so the caller must not hold it.
CertificateJobs::~CertificateJobs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
  timer_.join();
}

// The caller holds the tables lock for writing, as both callers here do; held itself is not read.
// The checks go from hold to pending to recent failure to busy, and only a request that passes
// them all claims jobHost_.
CertificateJobs::Asked CertificateJobs::obtainCertificate(Tables& held, const std::string& host,
                                                          const std::string& workDir,
                                                          const std::string& hostDir) {
  Asked asked = Asked::started;
  {
    std::lock_guard lock(mutex_);
    Request request{host, workDir, hostDir};
    if (holding_) {
      if (!heldHosts_.insert(host).second) return Asked::alreadyPending;
      held_.push_back(std::move(request));
      return Asked::queued;
    }
    // Every re-read of the configuration and every pass may ask again: a request already on
    // its way answers them all, so that none becomes a second run of the program.
    if (pendingLocked(host)) return Asked::alreadyPending;
    const auto now = std::chrono::steady_clock::now();
    // A host that failed waits until notBefore; the timer submits it no earlier, so it then passes
    // this check.
    auto failed = failures_.find(host);
    if (failed != failures_.end() && now < failed->second.notBefore) {
      retries_.emplace(failed->second.notBefore, std::move(request));
      retryHosts_.insert(host);
      asked = Asked::afterFailure;
    } else if (!jobHost_.empty()) {
      // Each request that meets a running job lengthens the delay for the next, which spreads them
      // out: from 1000 ms with a step of 500, two wait 1500 and 2000 ms.
      retryDelay_ += kRetryDelayStepMs;
      retries_.emplace(now + std::chrono::milliseconds(retryDelay_), std::move(request));
      retryHosts_.insert(host);
      asked = Asked::queued;
    } else {
      // Claimed before the worker wakes, so the next request already sees the job as taken.
      jobHost_ = host;
      // The previous job cleared the job host before its last steps; the worker takes this
      // one as soon as those are done.
      started_ = std::move(request);
    }
  }
  changed_.notify_all();
  return asked;
}

// jobHost_ is given up once the program has ended, while the files are still being installed;
// runningHost_ covers the host until runJob returns.
bool CertificateJobs::pendingLocked(const std::string& host) const {
  return jobHost_ == host || runningHost_ == host || retryHosts_.contains(host);
}

std::string CertificateJobs::jobHost(const Tables& held) const {
  std::lock_guard lock(mutex_);
  return jobHost_;
}

std::int64_t CertificateJobs::retryDelay(const Tables& held) const {
  std::lock_guard lock(mutex_);
  return retryDelay_;
}

void CertificateJobs::holdRequests() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void CertificateJobs::releaseRequests() {
  std::vector<Request> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held.swap(held_);
    heldHosts_.clear();
  }
  // Submitted without mutex_, which obtainCertificate takes itself. The first may start at once;
  // the others then meet its job and are scheduled.
  for (const Request& r : held) {
    tables_.write([&](Tables& t) { obtainCertificate(t, r.host, r.workDir, r.hostDir); });
  }
}

void CertificateJobs::clearJobHost() {
  std::lock_guard lock(mutex_);
  jobHost_.clear();
}

bool CertificateJobs::idleLocked() const {
  // timerBusy_ covers a request that has left retries_ but is not submitted yet. Held requests do
  // not count as work.
  return !started_ && !jobBusy_ && !timerBusy_ && retries_.empty();
}

void CertificateJobs::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return idleLocked(); });
}

// Drops everything that has not started and signals the running program, without waiting for it;
// finishStop does the waiting.
void CertificateJobs::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    started_.reset();
    retries_.clear();
    retryHosts_.clear();
    held_.clear();
    heldHosts_.clear();
    holding_ = false;
  }
  programs_.close(SIGTERM);
  changed_.notify_all();
}

bool CertificateJobs::finishStop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_until(lock, deadline, [this] { return !jobBusy_; });
  // Past the deadline the program is killed, but the job is not waited for: false means it may
  // still be running.
  if (!ended) programs_.signalAll(SIGKILL);
  return ended;
}

void CertificateJobs::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || started_.has_value(); });
    if (stopping_) return;
    Request request = std::move(*started_);
    started_.reset();
    jobBusy_ = true;
    runningHost_ = request.host;
    lock.unlock();
    runJob(request);
    lock.lock();
    runningHost_.clear();
    jobBusy_ = false;
    changed_.notify_all();
  }
}

void CertificateJobs::timerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (retries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto due = retries_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // An earlier retry or a stop wakes this wait; the loop then works out the due time afresh.
      changed_.wait_until(lock, due);
      continue;
    }
    Request request = std::move(retries_.begin()->second);
    retries_.erase(retries_.begin());
    // Must go before the request is submitted again, or pendingLocked would find the host and the
    // request would be dropped.
    retryHosts_.erase(retryHosts_.find(request.host));
    timerBusy_ = true;
    lock.unlock();
    tables_.write(
        [&](Tables& t) { obtainCertificate(t, request.host, request.workDir, request.hostDir); });
    lock.lock();
    timerBusy_ = false;
    changed_.notify_all();
  }
}

// Records the outcome: text is a failure and pushes back the host's next attempt, true clears its
// failures. endJob is for failures before jobHost_ was cleared; afterwards it may belong to the
// next request, whose claim must stay.
void CertificateJobs::finish(const std::string& host, std::variant<bool, std::string> outcome,
                             bool endJob) {
  const bool failed = std::holds_alternative<std::string>(outcome);
  tables_.write([&](Tables& t) {
    {
      std::lock_guard lock(mutex_);
      if (endJob) jobHost_.clear();
      if (!failed) {
        failures_.erase(host);
      } else {
        Failures& f = failures_[host];
        ++f.count;
        f.notBefore = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(failureDelay(retryDelay_, f.count));
      }
    }
    auto it = t.hostOptions.find(host);
    if (it != t.hostOptions.end()) it->second.certificateState = std::move(outcome);
  });
}

void CertificateJobs::runJob(const Request& r) {
  std::string email;
  std::string adapter;
  std::string webroot;
  const bool registered = tables_.write([&](Tables& t) {
    auto it = t.hostOptions.find(r.host);
    if (it == t.hostOptions.end()) {
      clearJobHost();
      return false;
    }
    // Copied out so that the program, which may run for long, does so without the tables lock.
    email = it->second.certificateEmail;
    adapter = it->second.certificateAdapter;
    webroot = r.hostDir + std::string(t.settings.contentFolder);
    return true;
  });
  if (!registered) {
    logLine("Certificate intent truncated from deleted site \"" + r.host + "\"");
    return;
  }

  if (!runProgram(program_, {"--version"}, limits_, &programs_).succeeded()) {
    finish(r.host, std::string("Certbot no está instalado"), true);
    return;
  }

  std::vector<std::string> previous;
  // A leftover archive must go, since scanArchive settles for the first subfolder it can list.
  if (listDirectory(r.workDir, previous) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(r.workDir, ec);
    if (ec) {
      finish(r.host, std::string("Error al vaciar directorio de certificado anterior"), true);
      return;
    }
  }

  ProgramRun run = runProgram(
      program_, certbotArguments(r.host, email, adapter, webroot, r.workDir), limits_, &programs_);
  // From here on the next queued request may start.
  tables_.write([this](Tables&) { clearJobHost(); });
  if (!run.succeeded()) {
    finish(r.host, std::move(run.output), false);
    return;
  }

  ArchiveFiles files = scanArchive(r.workDir, std::chrono::system_clock::now());
  if (!files.listable) {
    finish(r.host, std::string("Directorio de certificado ilegible al obtenerlo"), false);
    return;
  }
  if (files.chain.empty() || files.key.empty()) {
    finish(r.host, std::string("Archivos de certificado inexistentes al obtenerlo"), false);
    return;
  }
  auto [chainName, keyName] = tables_.read([](const Tables& t) {
    return std::pair{std::string(t.settings.chainFile), std::string(t.settings.keyFile)};
  });
  switch (
      installCertificatePair(files.chain, files.key, r.hostDir + chainName, r.hostDir + keyName)) {
    case PairInstall::installed:
      break;
    case PairInstall::keyFailed:
      finish(r.host, std::string("'Privkey' inmovible al obtenerlo"), false);
      return;
    case PairInstall::chainFailed:
      finish(r.host, std::string("'Fullchain' inmovible al obtenerlo"), false);
      return;
  }
  finish(r.host, true, false);
  logLine("SSL cert: " + r.host);
}

}  // namespace vorna::certs

#pragma once
// Certificate files of a host and the background job that obtains them with `certbot`.
//
// One request runs at a time. A request that finds another host's job running waits
// `retryDelay` milliseconds (grown by 100 at each such wait) and tries again. A host whose last
// request failed is not asked for again before its failure delay has passed (`failureDelay`),
// however often its certificate is asked for meanwhile: the certificate authority limits
// failed attempts. A host has at most one request on its way at a time. The job runs on a
// worker thread of its own and the retries on a timer thread; both hold the tables only while
// they read the host's options or store the job host and the outcome, never while certbot runs
// or while files are removed, scanned and installed. The members that read or change the tables
// take the held `Tables` as proof of the hold; the job state has a mutex of its own, taken
// after the tables' lock, so the job may be asked from any tables (the registry rebuilt aside
// included).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/child_groups.hpp"
#include "core/shared_tables.hpp"
#include "core/site_registry.hpp"

namespace vorna::certs {

// Installed key file older than this: the "C" action finds the certificate due for renewal.
// (Loaded certificates are renewed by their own end: certs/certificate_renewal.hpp.)
inline constexpr std::int64_t kRenewAfterSeconds = 6'480'000;
// Archive files modified longer ago than this are left alone.
inline constexpr std::int64_t kArchiveFreshSeconds = 216'000;
inline constexpr std::int64_t kInitialRetryDelayMs = 30'000;
inline constexpr std::int64_t kRetryDelayStepMs = 100;
// The longest wait after failed requests: one a day keeps a host that cannot be validated from
// using up the authority's limits.
inline constexpr std::int64_t kMaxFailureDelayMs = 86'400'000;

// The certificate requests' working directory, ending in "/".
std::string certificatesDirectory(const Tables& tables);

// Creates the certificates directory with permissions 0700 when it is not a directory yet,
// printing "Try to create certificates dir." first (without a line break: whatever is printed
// next completes the report). False when it cannot be created. Call outside a hold.
bool ensureCertificatesDirectory(const std::string& dir);

// The wait after `failures` failed requests in a row for one host: the retry delay, doubled for
// each failure after the first, at most `kMaxFailureDelayMs`.
std::int64_t failureDelay(std::int64_t retryDelayMs, int failures);

enum class InstalledCertificate { missing, due, fresh };
// Chain hostDir + C and key hostDir + K: missing unless both exist as non-directories; due
// when the key was modified more than 75 days before `now`.
InstalledCertificate installedCertificate(const std::string& chainPath, const std::string& keyPath,
                                          std::chrono::system_clock::time_point now);

// The arguments after the program name: the webroot form when `adapter` is empty, else the
// plug-in form "--" + adapter.
std::vector<std::string> certbotArguments(const std::string& host, const std::string& email,
                                          const std::string& adapter, const std::string& webroot,
                                          const std::string& workDir);

// The newest archive files of a finished run: the first listable subdirectory of
// workDir + "/archive/", names longer than 10 bytes modified less than 60 hours before `now`,
// "full…" the chain and "priv…" the key, the last in name order winning.
struct ArchiveFiles {
  bool listable = false;  // workDir + "/archive/" could be listed
  std::string chain;      // full paths; empty when none was found
  std::string key;
};
ArchiveFiles scanArchive(const std::string& workDir, std::chrono::system_clock::time_point now);

// Bounds on one run of the certificate program, so that a program that hangs cannot hold the
// one-at-a-time queue for ever and one that prints without end cannot fill the memory.
struct ProgramLimits {
  // Generous: DNS plug-ins wait minutes for their records to propagate.
  std::chrono::milliseconds timeout{std::chrono::minutes(15)};
  std::size_t maxOutput = 65536;  // the last bytes are kept: the program's verdict comes last
};

// The result of running the program to its end.
struct ProgramRun {
  bool started = false;   // false when it could not be started
  bool timedOut = false;  // stopped (with its process group) when the time limit ran out
  int exitStatus = -1;    // the exit status, or -1 when it did not exit normally
  std::string output;     // standard output and standard error together, when collected
  bool succeeded() const { return started && exitStatus == 0; }
};
// The environment a certificate program gets, taken from `env`: the search path, home, locale,
// time zone, temporary and configuration folders, trust store, proxies and the variables of
// certbot and its DNS plug-ins (CERTBOT_, AWS_, GOOGLE_, AZURE_, CLOUDSDK_), nothing else.
std::vector<std::string> programEnvironment(const char* const* env);

// Runs `program` (looked up on PATH unless it holds a "/") with `args`, standard input from
// /dev/null and the environment above, and waits for it. No shell is involved and no descriptor
// beyond the standard three is inherited. The program leads its own process group, which is killed
// when the time limit runs out; of its output only the last `limits.maxOutput` bytes are kept,
// starting at a UTF-8 character boundary. With `groups` the program is recorded there while it
// runs, so that it can be ended from another thread.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const ProgramLimits& limits = {}, ChildGroups* groups = nullptr);

class CertificateJobs {
 public:
  // `program`: the certificate program, "certbot" in service.
  explicit CertificateJobs(SharedTables& tables, std::string program = "certbot",
                           std::int64_t initialRetryDelayMs = kInitialRetryDelayMs,
                           ProgramLimits limits = {});
  // Drops queued retries and waits for a running job to end.
  ~CertificateJobs();
  CertificateJobs(const CertificateJobs&) = delete;
  CertificateJobs& operator=(const CertificateJobs&) = delete;

  enum class Asked {
    started,         // it runs now
    queued,          // it waits for another host's job to end
    afterFailure,    // it waits for the failure delay of the host's last request
    alreadyPending,  // one is running (or ending), queued or held for this host: nothing new
  };
  // `obtainCertificate`: starts the request, or queues it behind another host's job or the
  // host's failure delay, unless one is already on its way for the host. Returns at once.
  Asked obtainCertificate(Tables& held, const std::string& host, const std::string& workDir,
                          const std::string& hostDir);

  // The host whose request runs, "" when none.
  std::string jobHost(const Tables& held) const;
  // Milliseconds a queued request waits.
  std::int64_t retryDelay(const Tables& held) const;

  // While held, requests are kept back instead of started (the hosts they are for are not in
  // force yet); release starts them, in the order they came. Call outside a hold.
  void holdRequests();
  void releaseRequests();

  // Blocks until no job runs or waits to start and no retry is queued. Call outside a hold.
  void waitIdle();

  // For the server's stop: queued and held requests are dropped, no new one is taken, and the
  // running program's process group gets SIGTERM (a program started later is killed at once).
  // Call outside a hold.
  void stop();
  // After `stop`: waits until the running job has ended or `deadline` passes, then kills what
  // is left of the program. True when the job had ended by itself.
  bool finishStop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Request {
    std::string host;
    std::string workDir;
    std::string hostDir;
  };
  void workerLoop();
  void timerLoop();
  void runJob(const Request& request);
  // Stores the outcome in the host's C option unless the host is gone, and starts or ends the
  // host's failure delay; with `endJob` the job host is cleared in the same hold of the lock.
  void finish(const std::string& host, std::variant<bool, std::string> outcome, bool endJob);
  bool idleLocked() const;
  // True when a request for `host` runs (or ends) or waits on the timer.
  bool pendingLocked(const std::string& host) const;
  void clearJobHost();

  // The failed requests in a row of one host, and when it may be asked for again.
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point notBefore;
  };

  SharedTables& tables_;
  const std::string program_;
  const ProgramLimits limits_;
  // Guarded by mutex_, which is taken after the tables' lock when both are held.
  mutable std::mutex mutex_;
  std::string jobHost_;
  // The host whose request the worker runs, until its last step (after `jobHost_` is cleared).
  std::string runningHost_;
  std::int64_t retryDelay_;
  std::map<std::string, Failures, std::less<>> failures_;
  bool holding_ = false;
  std::vector<Request> held_;
  std::set<std::string, std::less<>> heldHosts_;  // the hosts of held_
  std::condition_variable changed_;
  std::optional<Request> started_;
  std::multimap<std::chrono::steady_clock::time_point, Request> retries_;
  // The hosts of retries_: every new site asks once, so with many sites a walk through the
  // queue on each request made the first pass's time grow with the square of their number.
  std::multiset<std::string, std::less<>> retryHosts_;
  bool jobBusy_ = false;
  bool timerBusy_ = false;
  bool stopping_ = false;

  // The running program's process group, so that `stop` can end it.
  ChildGroups programs_;

  std::thread worker_;
  std::thread timer_;
};

}  // namespace vorna::certs

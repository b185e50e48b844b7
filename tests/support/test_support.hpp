#pragma once
// Helpers shared by the test suites: temporary directories, a raw TCP client with bounded
// waits, free loopback ports, and the real `vorna` binary run as a child process.
#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/action_result.hpp"
#include "core/shared_tables.hpp"

namespace vorna {

// Failing assertions print action results as (ok, "message").
inline void PrintTo(const ActionResult& result, std::ostream* out) {
  *out << "(" << (result.ok ? "true" : "false") << ", \"" << result.message << "\")";
}

}  // namespace vorna

namespace vorna::test {

// The tables inside `shared`, for a test to fill in and inspect while no server, job or other
// thread uses them; once one may, go through `shared.read` and `shared.write`.
inline Tables& unguarded(SharedTables& shared) {
  return shared.write([](Tables& t) -> Tables& { return t; });
}
// The same for the rate control's per-address windows.
inline AddressWindows& unguardedWindows(SharedTables& shared) {
  return shared.addressWindows([](AddressWindows& w) -> AddressWindows& { return w; });
}

using namespace std::chrono_literals;

// Collects what the code under test writes to standard output (file descriptor 1).
class CaptureStdout {
 public:
  CaptureStdout() : CaptureStdout(1) {}
  ~CaptureStdout();
  // Everything written since construction; capture goes on.
  std::string text() const;

 protected:
  explicit CaptureStdout(int fd);

 private:
  int fd_ = 1;
  int saved_ = -1;
  std::string path_;
};

// The same for standard error (file descriptor 2).
class CaptureStderr : public CaptureStdout {
 public:
  CaptureStderr() : CaptureStdout(2) {}
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path with a trailing "/".
  std::string dir() const { return path_.string() + "/"; }
  void writeFile(const std::string& relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// A loopback port that was free a moment ago.
std::uint16_t freePort();

// A TCP connection to 127.0.0.1:port from the loopback address `source` (127.0.0.2, ...), with
// 3 s receive and send limits; -1 on failure.
int connectFrom(const std::string& source, std::uint16_t port);

// A blocking TCP client on 127.0.0.1 whose every wait is bounded.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(RawClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawClient(const RawClient&) = delete;

  bool connect(std::uint16_t port, std::chrono::milliseconds timeout = 2000ms);
  bool send(std::string_view bytes);
  // Reads until the peer closes or `timeout` passes; `closed` tells which.
  std::string readUntilClose(std::chrono::milliseconds timeout = 3000ms, bool* closed = nullptr);
  // Reads one HTTP/1.x response (head, then Content-Length or chunked body, or until close).
  std::string readResponse(bool headRequest = false, std::chrono::milliseconds timeout = 3000ms);
  // True when the peer closed the connection within `timeout` (reading and dropping bytes).
  bool waitClosed(std::chrono::milliseconds timeout);
  void shutdownSend();
  void close();
  int fd() const { return fd_; }

 private:
  bool readMore(std::string& into, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A parsed HTTP/1.x response.
struct HttpResponse {
  int status = 0;
  std::string statusLine;
  std::string head;  // everything before the blank line, status line included
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
};
std::optional<HttpResponse> parseResponse(std::string_view raw);

// Writes a fresh self-signed ECDSA P-256 certificate for `names` (the first is also the common
// name) and its private key as PEM files. Test-only keys, made at run time, with a random serial.
// The certificate ends `daysLeft` days from now and began `daysPast` days (and an hour) ago.
bool writeSelfSignedCertificate(const std::vector<std::string>& names, const std::string& certPath,
                                const std::string& keyPath, long daysLeft = 30, long daysPast = 0);

// Waits until something accepts connections on the loopback port.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// A folder holding a stand-in `certbot` that records each call and refuses without touching
// the network. The real binary runs with it first on PATH unless a test sets PATH itself.
const std::string& standInCertbotDirectory();
// The argument lists the stand-in was called with so far, one line each (all tests of this
// process together).
std::vector<std::string> standInCertbotCalls();

// The real binary, started with its own environment, working directory and arguments; stdout
// and stderr go to files that the test can read. Killed in the destructor. PATH is the stand-in
// certbot's folder, then /usr/local/bin:/usr/bin:/bin, unless `env` gives one.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  bool start(const std::map<std::string, std::string>& env, const std::string& workDir,
             const std::vector<std::string>& args = {});
  void kill();
  void signal(int number);
  // Waits up to `timeout` for the process to end: its exit status, or 128 + the signal that
  // ended it; nullopt while it still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far, without the root warning line
  // Waits until standard output holds `text`.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

// A helper program (pebble, HAProxy) run in the background, standard output and error in a log
// file. Stopped by its process id when the owner goes, whatever happened in between.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // `env`: added to (or replacing in) this process's environment. The program is looked up on
  // PATH.
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log);
  // False once the program has ended.
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Starts the real binary on `startDir` (also its working directory) with free HTTP and HTTPS
// ports and a pass every `passSeconds`, and waits until the HTTP port accepts. Returns the
// HTTP port, or 0 when the server did not come up.
std::uint16_t startOnStartDirectory(ServerProcess& server, const TempDir& startDir,
                                    const std::string& passSeconds = "1");

// What a libcurl GET brought back.
struct Fetched {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  long version = 0;    // CURL_HTTP_VERSION_*
  long localPort = 0;  // the client's own port
  std::string body;
  std::string error;
};
// One GET with libcurl, HTTP/1.1 or (`http2`, over TLS) HTTP/2, within 10 s and never through
// a proxy. HTTPS is verified against `caFile` alone (the system's store when empty);
// `resolve` pins "host:port:address"; `source` is the local address to connect from (any when
// empty).
Fetched fetch(const std::string& url, const std::string& caFile, const std::string& resolve = "",
              bool http2 = false, const std::string& source = "");

// One GET on a fresh loopback connection that asks to be closed after the answer.
std::optional<HttpResponse> getOnce(std::uint16_t port, const std::string& host,
                                    const std::string& target);

}  // namespace vorna::test

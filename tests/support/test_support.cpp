/*
 * Gives tests their tools: capturing output, temporary directories, a raw TCP client with an HTTP
 * response parser, self-signed certificates, child processes and a libcurl fetch. A typical path
 * is startOnStartDirectory(), which picks a port, starts the server through ServerProcess and
 * polls until the port accepts; then getOnce(), fetch() or a RawClient talks to it. RawClient
 * keeps bytes read beyond one response in pending_, so successive reads on a connection must go
 * through the same object. The process classes hold a pid that turns to -1 once the child is
 * reaped, which makes later calls do nothing. Failures mostly come back as false, -1, 0 or
 * nullopt, so callers have to check them.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

// POSIX leaves the declaration of this variable to the program; BackgroundProcess::start() walks
// it to inherit the environment.
extern char** environ;

namespace vorna::test {

namespace {

// Captures alive in this process: while one is, GoogleTest's failure reports (written to
// standard output) would vanish into it, so they are repeated on standard error.
std::atomic<int> activeCaptures{0};

// GoogleTest calls this for every assertion result, on the thread that made the assertion, hence
// the atomic counter. Passing results and failures outside a capture are left to the normal
// printer.
class FailuresOnStderr final : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || activeCaptures.load() == 0) return;
    std::fprintf(stderr, "%s:%d: Failure (reported while standard output was captured)\n%s\n",
                 result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
  }
};

// The value itself is not used: initializing it runs the lambda during static initialization,
// before main() runs the tests. GoogleTest owns the appended listener and deletes it.
const bool failuresOnStderrInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresOnStderr);
  return true;
}();

}  // namespace

// Redirects at descriptor level, so output written with write() or by child processes that inherit
// the descriptor is caught too, not just stdio text.
CaptureStdout::CaptureStdout(int fd) : fd_(fd) {
  // Counted before the redirection begins, so there is no moment in which a failure report goes
  // into the file without being repeated.
  ++activeCaptures;
  path_ = (std::filesystem::temp_directory_path() / ("vorna-output-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}())))
              .string();
  int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Text buffered before the capture must leave while the descriptor still points at the old
  // target; otherwise it would turn up in the capture file.
  std::fflush(fd_ == 1 ? stdout : stderr);
  // The duplicate keeps the original target open, so the destructor can put it back after dup2()
  // has replaced fd_.
  saved_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

CaptureStdout::~CaptureStdout() {
  // The mirror of the constructor: what is still buffered belongs to the capture, so it is flushed
  // before the old descriptor returns.
  std::fflush(fd_ == 1 ? stdout : stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::unlink(path_.c_str());
  // Lowered last, once the original descriptor is back in place.
  --activeCaptures;
}

// Reads the file through its own stream and flushes nothing, so stdio text that is still buffered
// is not in the result; flush first when the captured code uses printf or std::cout.
std::string CaptureStdout::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorna-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  char* made = ::mkdtemp(buffer.data());
  // An empty path marks failure, and the destructor tests for it before removing anything.
  path_ = made ? std::filesystem::path(made) : std::filesystem::path();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::writeFile(const std::string& relative, std::string_view content) const {
  std::filesystem::path p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read as soon as writeFile() returns.
  std::ofstream(p, std::ios::binary) << content;
}

int connectFrom(const std::string& source, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Three seconds for each blocking send or receive, so a silent server makes a test fail instead
  // of hang.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The port stays zero from the initialization, which lets the kernel choose the local port when
  // bind() fixes the address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding to port 0 makes the kernel assign an unused port, which getsockname() then reveals. The
// socket is closed before returning, so the number is not reserved for the caller.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets close() run repeatedly, as it does from connect() and again from the
  // destructor.
  fd_ = -1;
}

// Drops an earlier connection, then connects without blocking so that the timeout can be enforced
// by poll(). After a failure the descriptor stays in fd_ until the next close().
bool RawClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
  if (rc != 0 && errno != EINPROGRESS) return false;
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded; a
  // refused connection also wakes poll().
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return false;
  // Without Nagle's algorithm, small pieces go out at once, so a test that sends a request in
  // fragments is not held up waiting for acknowledgements.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Loops until everything is written, since a non-blocking send may take only part. The five
// seconds cover the whole call, not each piece, and false can mean that some bytes were already
// sent.
bool RawClient::send(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return false;
  }
  return true;
}

// Appends one batch of up to 16384 bytes. False covers timeout, end of stream and socket errors
// alike, so callers that must tell them apart use readUntilClose().
bool RawClient::readMore(std::string& into, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll() wait without limit. Zero still picks up data that has
  // already arrived when the deadline has passed.
  if (left.count() < 0) left = 0ms;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
  char buffer[16384];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Collects everything up to the end of the connection, starting with bytes left over from
// readResponse(). A receive error such as a reset counts as closed too; only running out of time
// sets *closed to false, and the text received so far is returned either way.
std::string RawClient::readUntilClose(std::chrono::milliseconds timeout, bool* closed) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (closed) *closed = false;
      return out;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Discards whatever arrives while waiting, including bytes pending from earlier reads.
bool RawClient::waitClosed(std::chrono::milliseconds timeout) {
  bool closed = false;
  readUntilClose(timeout, &closed);
  return closed;
}

// Returns exactly one response as raw text and leaves surplus bytes in pending_, so pipelined
// responses come out one per call. The deadline covers head and body together; when it passes, the
// part received so far is returned. headRequest is needed because a HEAD answer may announce a
// length without sending a body.
std::string RawClient::readResponse(bool headRequest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string& buf = pending_;
  std::size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(buf, deadline)) {
      std::string all = std::move(buf);
      buf.clear();
      return all;
    }
  }
  // Includes the blank line, which parseResponse() needs in order to recognize a complete head.
  headEnd += 4;
  auto parsed = parseResponse(buf.substr(0, headEnd));
  std::size_t total = headEnd;
  // These statuses carry no body whatever their headers say. An interim 100 is therefore returned
  // by itself, and the next call yields the final response.
  bool noBody =
      headRequest ||
      (parsed && (parsed->status == 304 || parsed->status == 204 || parsed->status / 100 == 1));
  if (parsed && !noBody) {
    // Lower-case lookups work because parseResponse() folds header names.
    if (parsed->headers.count("content-length")) {
      total += std::stoul(parsed->headers["content-length"]);
      while (buf.size() < total && readMore(buf, deadline)) {
      }
    } else if (parsed->headers.count("transfer-encoding")) {
      // Walk the chunk sizes, so a body that contains the last-chunk bytes is not cut short.
      std::size_t at = headEnd;
      for (;;) {
        std::size_t nl;
        while ((nl = buf.find("\r\n", at)) == std::string::npos && readMore(buf, deadline)) {
        }
        if (nl == std::string::npos) break;
        std::size_t size = std::stoul(buf.substr(at, nl - at), nullptr, 16);
        // Skips the size line, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n",
        // counted from the body start, the first chunk has nl = 1 and moves at to 1+2+5+2 = 10;
        // the last has nl = 11 and moves it to 15, the full length.
        at = nl + 2 + size + 2;
        while (buf.size() < at && readMore(buf, deadline)) {
        }
        if (size == 0 || buf.size() < at) break;
      }
      total = at;
    } else {
      // With neither header the body runs until the connection closes, so reading goes on until
      // readMore() fails.
      while (readMore(buf, deadline)) {
      }
      total = buf.size();
    }
  }
  // A timeout or early close can leave fewer bytes than announced.
  total = std::min(total, buf.size());
  std::string response = buf.substr(0, total);
  buf.erase(0, total);
  return response;
}

// Closes the sending half only: the server sees end of input while its answer can still be read.
void RawClient::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

// Splits one raw response into status, headers and decoded body; nullopt means the head is
// incomplete or the status line too short. Header names become lower case, and when a name
// repeats, the last value wins.
std::optional<HttpResponse> parseResponse(std::string_view raw) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  HttpResponse r;
  r.head = std::string(raw.substr(0, headEnd));
  std::string_view rest = raw.substr(headEnd + 4);
  std::size_t lineEnd = r.head.find("\r\n");
  r.statusLine = r.head.substr(0, lineEnd);
  // The code sits at a fixed place: in "HTTP/1.1 404 Not Found" the digits occupy offsets 9 to 11,
  // so at least 12 characters are required.
  if (r.statusLine.size() < 12) return std::nullopt;
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  // A head made of the status line alone has no CRLF left; starting at its end skips the header
  // loop.
  std::size_t pos = lineEnd == std::string::npos ? r.head.size() : lineEnd + 2;
  while (pos < r.head.size()) {
    std::size_t end = r.head.find("\r\n", pos);
    if (end == std::string::npos) end = r.head.size();
    std::string line = r.head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = end + 2;
  }
  if (r.headers.count("transfer-encoding")) {
    // Decode chunked coding.
    std::string body;
    std::size_t at = 0;
    while (at < rest.size()) {
      std::size_t nl = rest.find("\r\n", at);
      if (nl == std::string_view::npos) break;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // ';' is ignored. Text with no leading number makes stoul() throw.
      std::size_t size = std::stoul(std::string(rest.substr(at, nl - at)), nullptr, 16);
      if (size == 0) break;
      // substr() clamps to what is there, so a body cut off inside a chunk still yields its
      // received part.
      body.append(rest.substr(nl + 2, size));
      at = nl + 2 + size + 2;
    }
    r.body = body;
  } else {
    r.body = std::string(rest);
  }
  return r;
}

// Makes a fresh P-256 key and a certificate signed with it, then writes both as PEM, the key
// unencrypted. The first name becomes the common name, and all names go into the subject
// alternative names. A negative daysLeft gives a certificate that has already expired.
bool writeSelfSignedCertificate(const std::vector<std::string>& names, const std::string& certPath,
                                const std::string& keyPath, long daysLeft, long daysPast) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr && !names.empty();
  if (ok) {
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    // The mask keeps the random serial number within 31 bits and so never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(cert),
                     static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Starts an hour early even with daysPast 0, which tolerates small clock differences. With
    // daysPast 2 the offset is -3600 - 172800 = -176400 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600 - 86400L * daysPast);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * daysLeft);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-issued, so it can serve as its
    // own CA file in fetch().
    X509_set_issuer_name(cert, subject);
    std::string san;
    // Builds OpenSSL's configuration syntax: the names a.test and b.test give
    // "DNS:a.test,DNS:b.test".
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext() stores a copy, so the original is freed here; freeing null does nothing.
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the fields and extensions set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Success means a completed TCP connection, which the server sees open and close without a
// request. A new client per attempt gives each try a fresh socket.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient c;
    if (c.connect(port, 200ms)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The child is stopped and reaped first, so it no longer writes to the files when they are
// removed.
ServerProcess::~ServerProcess() {
  kill();
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

// Creates the directory and script on the first call and returns the same path afterwards. The
// process id in the name keeps test processes running in parallel apart.
const std::string& standInCertbotDirectory() {
  static const std::string dir = [] {
    std::string path =
        (std::filesystem::temp_directory_path() / ("vorna-certbot-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(path);
    const std::string script = path + "/certbot";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "# Stand-in for certbot in tests: records the call and refuses, without network.\n"
           "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
           "[ \"$1\" = --version ] && { echo 'certbot 0.0 (stand-in)'; exit 0; }\n"
           "echo 'stand-in certbot: tests do not leave the machine'\n"
           "exit 1\n";
    // Closing writes the script out completely and ends write access; Linux refuses to execute a
    // file that is still open for writing.
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    return path;
  }();
  return dir;
}

// One entry per invocation, arguments joined by spaces, --version calls included. The list grows
// over the life of the test process, so compare against an earlier count; without calls it is
// empty.
std::vector<std::string> standInCertbotCalls() {
  std::ifstream in(standInCertbotDirectory() + "/calls");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True means only that the fork worked. If the directory change or the exec fails, the child exits
// with 127, which waitForExit() reports; use waitForPort() or waitForOutput() to learn that the
// server is ready.
bool ServerProcess::start(const std::map<std::string, std::string>& env, const std::string& workDir,
                          const std::vector<std::string>& args) {
  // Prepared before the fork, so the script exists and the child merely uses its path.
  const std::string standIn = standInCertbotDirectory();
  static int counter = 0;
  std::string base =
      (std::filesystem::temp_directory_path() /
       ("vorna-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
          .string();
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::clearenv();
    // Certificate requests go to the stand-in unless a test sets PATH itself.
    ::setenv("PATH", (standIn + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    // Applied after the cleared environment and default PATH, so a test's own values win over PATH
    // but not over the sanitizer setting below.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The sanitizers would report the intentional leaks of a process that is killed.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char*> argv{const_cast<char*>(VORNA_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(VORNA_BINARY, argv.data());
    ::_exit(127);
  }
  return true;
}

// SIGKILL cannot be caught, so the wait ends without the server's cooperation. Reaping avoids a
// zombie, and pid_ = -1 keeps later signals from reaching an unrelated process that got the same
// number.
void ServerProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

void ServerProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Gives the exit code, or 128 plus the signal number as shells do: death by SIGKILL (9) reads as
// 137. The child is checked before the deadline, so a zero timeout still polls once; nullopt means
// still running or nothing to wait for.
std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

namespace {
// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string ServerProcess::output() const { return slurp(outPath_); }
std::string ServerProcess::errors() const {
  // Tests run as root, so every start prints the root warning first; the tests look at what
  // follows it (tests/install checks the warning itself).
  std::string text = slurp(errPath_);
  const std::size_t warning = text.find("Warning: running as root");
  if (warning != std::string::npos) {
    // Cuts the whole line around the match: "a\nWarning: running as root\nb" becomes "a\nb". If
    // the first line matches, from is 0; if the line has no newline yet, everything to the end
    // goes.
    const std::size_t lineStart = text.rfind('\n', warning);
    const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::size_t lineEnd = text.find('\n', warning);
    text.erase(from, lineEnd == std::string::npos ? std::string::npos : lineEnd + 1 - from);
  }
  return text;
}

// Rereads the whole file on each round, so text printed before the call is found as well.
bool ServerProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Unlike ServerProcess, the child inherits this environment, with the entries of env replacing
// variables of the same name. argv must hold at least the program, which is searched for in PATH
// when it has no slash.
bool BackgroundProcess::start(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::filesystem::path& log) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete; growing it would move the strings and
  // leave earlier pointers dangling.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added: standard output must point at the log before standard
  // error is duplicated from it. Sharing one open file also keeps the two streams from overwriting
  // each other.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns the error number itself, and pid_ has no defined value after a failure.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Also reaps a child that has ended, discarding its exit status; later calls then return false
// without asking the kernel.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Uses the directory both as VORNA_DIR and as working directory, and waits up to ten seconds for
// the HTTP port. Returns 0 on failure; the server object still holds its output for diagnosis.
std::uint16_t startOnStartDirectory(ServerProcess& server, const TempDir& startDir,
                                    const std::string& passSeconds) {
  const std::uint16_t port = freePort();
  const bool started = server.start({{"VORNA_HTTP_PORT", std::to_string(port)},
                                     {"VORNA_HTTPS_PORT", std::to_string(freePort())},
                                     {"VORNA_DIR", startDir.dir()},
                                     {"VORNA_PASS_SECONDS", passSeconds}},
                                    startDir.dir());
  return started && waitForPort(port, std::chrono::seconds(10)) ? port : 0;
}

namespace {

// libcurl may deliver the body in several pieces. Returning anything other than the number of
// bytes offered would abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Transport failures are reported in code and error, while an HTTP error status still counts as a
// completed transfer. resolve takes libcurl's HOST:PORT:ADDRESS form, which lets a test name reach
// the local server without DNS.
Fetched fetch(const std::string& url, const std::string& caFile, const std::string& resolve,
              bool http2, const std::string& source) {
  Fetched f;
  CURL* curl = curl_easy_init();
  if (!curl) return f;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* resolves = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The "host!" prefix makes libcurl take the value as an address or host name, not as a network
  // interface.
  if (!source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + source).c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  if (!caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // Clearing the default directory leaves the given file as the source of trusted certificates,
    // so a system CA cannot make the check pass.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Ignores proxy variables in the environment, which could otherwise divert requests meant for
  // the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  f.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &f.version);
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &f.localPort);
  f.error = error;
  curl_easy_cleanup(curl);
  // The list must outlive the transfer that uses it, so it is freed after the handle.
  curl_slist_free_all(resolves);
  return f;
}

std::optional<HttpResponse> getOnce(std::uint16_t port, const std::string& host,
                                    const std::string& target) {
  RawClient c;
  if (!c.connect(port)) return std::nullopt;
  // Asking the server to close lets readUntilClose() finish at the end of the response; on a
  // kept-alive connection it would wait out the five seconds.
  c.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return parseResponse(c.readUntilClose(std::chrono::milliseconds(5000)));
}

}  // namespace vorna::test

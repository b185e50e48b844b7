#pragma once
// A stand-in certificate program for the job tests: a shell script that answers "--version",
// records each request's arguments and whether its working directory already existed, may
// wait at a per-host gate (a FIFO the test opens), then behaves as `mode` says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace vorna::test {

// Shell text run after the arguments are recorded; $host and $work are set.
inline constexpr const char* kIssue =
    "mkdir -p \"$work/archive/$host\"\n"
    "echo chain > \"$work/archive/$host/fullchain1.pem\"\n"
    "echo key > \"$work/archive/$host/privkey1.pem\"\n"
    "echo short > \"$work/archive/$host/cert1.pem\"\n";

class FakeCertbot {
 public:
  FakeCertbot(const TempDir& dir, const std::string& mode) : base_(dir.dir() + "certbot-") {
    path_ = base_ + "program";
    std::ofstream script(path_);
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = \"--version\" ]; then echo 'certbot 0.0'; exit 0; fi\n"
           << "host=\"$3\"\n"
           << "for a; do work=\"$a\"; done\n"
           << "if [ -e \"$work\" ]; then echo \"$host stale\"; else echo \"$host clean\"; fi >> '"
           << base_ << "dirs'\n"
           << "printf '%s\\n' \"$@\" > '" << base_ << "args-'\"$host\"\n"
           << "gate='" << base_ << "gate-'\"$host\"\n"
           << "if [ -p \"$gate\" ]; then read x < \"$gate\"; fi\n"
           << mode;
    script.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  const std::string& path() const { return path_; }

  // Makes the program stop at its gate for `host` until `release(host)`.
  void hold(const std::string& host) const { ::mkfifo((base_ + "gate-" + host).c_str(), 0600); }

  // Opens the gate once the program waits at it (bounded wait for the reader).
  bool release(const std::string& host) const {
    const std::string gate = base_ + "gate-" + host;
    for (int i = 0; i < 1000; ++i) {
      int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        bool ok = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        ::unlink(gate.c_str());
        return ok;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The arguments of the last request for `host`, one per element.
  std::vector<std::string> arguments(const std::string& host) const {
    return lines(base_ + "args-" + host);
  }
  // "<host> clean" or "<host> stale" for each request, in order.
  std::vector<std::string> workDirStates() const { return lines(base_ + "dirs"); }

 private:
  static std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string base_;
  std::string path_;
};

// Sets the modification time of `path` to `secondsAgo` seconds before now.
inline void ageFile(const std::string& path, long secondsAgo) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace vorna::test

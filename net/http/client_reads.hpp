#pragma once
// A count, per engine thread, of the events after which something this thread looked at on disk
// may have changed as far as its requests are concerned:
// - each completed read of client bytes by a protocol engine (a request, or part of one, may
//   have arrived), and
// - each end of work on this thread that may have written files (a console answer, a
//   preprocessor program's run).
// A file status taken while the count has not moved since is as fresh as one taken now for
// every request the thread holds: each of them was read before the status was taken, and no
// work that writes files has ended on this thread since, so a request that follows such work
// (an HTTP/1 pipeline of "run the program that writes f" then "GET f") sees what it wrote.
// The open-file cache reuses such a status instead of asking fstat(2) again.
//
// The ends of file-writing work are also counted for the whole process, so that every thread
// learns at once that files may have changed under the statuses it keeps.
//
// The per-thread count is not synchronised: each thread reads and counts its own events only.
#include <atomic>
#include <cstdint>

namespace vorna::net {

class ClientReads {
 public:
  // The calling thread's count.
  static std::uint64_t now() { return count_; }
  // A read of client bytes completed on the calling thread.
  static void readCompleted() { ++count_; }
  // Work that may have written files ended on the calling thread.
  static void fileWorkEnded() {
    ++count_;
    fileWork_.fetch_add(1, std::memory_order_release);
  }
  // The ends of file-writing work on every thread so far.
  static std::uint64_t fileWorkDone() { return fileWork_.load(std::memory_order_acquire); }

  // Counts `fileWorkEnded` when destroyed, so work that holds one counts however it ends
  // (an early return, an exception, a coroutine destroyed while it waits).
  class FileWork {
   public:
    FileWork() = default;
    ~FileWork() { fileWorkEnded(); }
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;
  };

 private:
  static inline thread_local std::uint64_t count_ = 0;
  static inline std::atomic<std::uint64_t> fileWork_{0};
};

}  // namespace vorna::net

#pragma once
// Connection deadlines without a timer per operation.
//
// Each engine thread has one sweeper. A connection registers a watch for its lifetime and
// stores its deadlines in it with plain writes; while any watch is registered the sweeper
// wakes every kSweepPeriod and lets each watch compare its deadlines with the clock. Setting
// a deadline on the hot path therefore costs no system call and no allocation; deadlines fire
// at most one sweep period late. Thread: everything runs on the owning io_context's thread.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace vorna::net {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
inline constexpr std::chrono::milliseconds kSweepPeriod{10};

class DeadlineSweeper;

class DeadlineWatch {
 public:
  DeadlineWatch() = default;
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  virtual ~DeadlineWatch();

  void attach(DeadlineSweeper& sweeper);
  void detach();

  // Called by the sweeper on every sweep with the current time.
  virtual void onSweep(Clock::time_point now) = 0;
  // Called once when the server stops, or at attach when it already stops: a connection ends
  // at once when idle, and after its answers in flight otherwise.
  virtual void onDrain() {}

 private:
  friend class DeadlineSweeper;
  DeadlineSweeper* sweeper_ = nullptr;
  DeadlineWatch* prev_ = nullptr;
  DeadlineWatch* next_ = nullptr;
};

class DeadlineSweeper {
 public:
  explicit DeadlineSweeper(asio::io_context& context);
  // Watches still attached (connections torn down with their io_context later) are let go.
  ~DeadlineSweeper();

  // Tells every watch, and every watch attached from now on, that the server stops.
  void drain();

 private:
  friend class DeadlineWatch;
  void add(DeadlineWatch& watch);
  void remove(DeadlineWatch& watch);
  void arm();
  void sweep();

  asio::steady_timer timer_;
  DeadlineWatch* head_ = nullptr;
  DeadlineWatch* cursor_ = nullptr;  // next watch of a sweep in progress
  bool armed_ = false;
  bool draining_ = false;
};

// Deadline from a live duration in nanoseconds: none when zero or negative.
inline Clock::time_point deadlineAfter(Clock::time_point from, std::int64_t nanos) {
  return nanos > 0 ? from + std::chrono::nanoseconds(nanos) : kNoDeadline;
}

}  // namespace vorna::net

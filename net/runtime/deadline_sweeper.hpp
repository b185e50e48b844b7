#pragma once
// Connection deadlines without a timer per operation.
//
// Each engine thread has one sweeper. A connection registers a watch for its lifetime and keeps
// its deadlines in its own fields; when it sets one, it tells its watch (`deadlineSet`), which
// files the watch in a timing wheel under the sweep period the deadline falls in. The sweeper
// wakes every kSweepPeriod while any watch is filed and visits only the watches filed under
// the periods that have passed: each compares its deadlines with the clock (`onSweep`) and is
// filed again under its earliest remaining deadline (`earliestDeadline`). Setting a deadline
// costs no system call and no allocation, an idle connection is visited once per turn of the
// wheel at most, and deadlines fire at most one sweep period late. Thread: everything runs on
// the owning io_context's thread.
#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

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

  // Called by the sweeper when a deadline the watch was filed under may have passed.
  virtual void onSweep(Clock::time_point now) = 0;
  // The earliest deadline the watch holds (passed ones included), kNoDeadline for none.
  virtual Clock::time_point earliestDeadline() const = 0;
  // Called once when the server stops, or at attach when it already stops: a connection ends
  // at once when idle, and after its answers in flight otherwise.
  virtual void onDrain() {}

 protected:
  // To be called whenever a deadline is set (a later or no deadline needs no call: the watch
  // is then visited early and filed again).
  void deadlineSet(Clock::time_point deadline);

 private:
  friend class DeadlineSweeper;
  static constexpr std::int64_t kNotFiled = INT64_MAX;

  DeadlineSweeper* sweeper_ = nullptr;
  DeadlineWatch* prev_ = nullptr;  // every watch of the sweeper (drain, teardown)
  DeadlineWatch* next_ = nullptr;
  DeadlineWatch* slotPrev_ = nullptr;  // the watches filed under the same slot of the wheel
  DeadlineWatch* slotNext_ = nullptr;
  std::int64_t filedTick_ = kNotFiled;  // the sweep period it is filed under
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
  // Sweep periods covered by one turn of the wheel (about 10 s).
  static constexpr std::size_t kSlots = 1024;

  static std::int64_t tickOf(Clock::time_point t);
  void add(DeadlineWatch& watch);
  void remove(DeadlineWatch& watch);
  // Files `watch` under the period of `deadline` (or the next one to be swept).
  void file(DeadlineWatch& watch, Clock::time_point deadline);
  void unfile(DeadlineWatch& watch);
  void arm();
  void sweep();
  void sweepSlot(std::int64_t tick, Clock::time_point now);

  asio::steady_timer timer_;
  std::array<DeadlineWatch*, kSlots> wheel_{};
  std::int64_t sweptTick_;               // the last period swept
  std::size_t filed_ = 0;                // watches in the wheel
  DeadlineWatch* head_ = nullptr;        // every attached watch
  DeadlineWatch* cursor_ = nullptr;      // next watch of a drain in progress
  DeadlineWatch* slotCursor_ = nullptr;  // next watch of a slot being swept
  bool armed_ = false;
  bool draining_ = false;
};

inline void DeadlineWatch::deadlineSet(Clock::time_point deadline) {
  if (sweeper_ == nullptr || deadline == kNoDeadline) return;
  sweeper_->file(*this, deadline);
}

// Deadline from a live duration in nanoseconds: none when zero or negative.
inline Clock::time_point deadlineAfter(Clock::time_point from, std::int64_t nanos) {
  return nanos > 0 ? from + std::chrono::nanoseconds(nanos) : kNoDeadline;
}

}  // namespace vorna::net

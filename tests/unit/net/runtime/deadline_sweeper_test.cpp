#include "net/runtime/deadline_sweeper.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <vector>

namespace vorna::net {
namespace {

using namespace std::chrono_literals;

// A watch with one deadline that records when it was visited and when the deadline fired.
class RecordingWatch final : public DeadlineWatch {
 public:
  void onSweep(Clock::time_point now) override {
    ++visits;
    if (now >= deadline_) {
      fired.push_back(now);
      if (clearOnFire) deadline_ = kNoDeadline;
      if (onFire) onFire();
    }
  }
  Clock::time_point earliestDeadline() const override { return deadline_; }
  void set(Clock::time_point deadline) {
    deadline_ = deadline;
    deadlineSet(deadline);
  }

  int visits = 0;
  bool clearOnFire = true;
  std::vector<Clock::time_point> fired;
  std::function<void()> onFire;

 private:
  Clock::time_point deadline_ = kNoDeadline;
};

TEST(DeadlineSweeper, DeadlinesFireOncePassedAndOnlyThen) {
  asio::io_context context;
  DeadlineSweeper sweeper(context);
  RecordingWatch soon, later, moved, none, stays;
  for (RecordingWatch* w : {&soon, &later, &moved, &none, &stays}) w->attach(sweeper);
  const Clock::time_point start = Clock::now();
  soon.set(start + 30ms);
  later.set(start + 5s);  // beyond the run: never fires, and is not visited every period
  moved.set(start + 5s);
  moved.set(start + 60ms);  // an earlier deadline set after a later one wins
  stays.clearOnFire = false;
  stays.set(start + 20ms);  // stays set after firing: looked at again each period

  context.run_for(300ms);

  ASSERT_EQ(soon.fired.size(), 1u);
  EXPECT_GE(soon.fired[0], start + 30ms);
  ASSERT_EQ(moved.fired.size(), 1u);
  EXPECT_GE(moved.fired[0], start + 60ms);
  EXPECT_TRUE(later.fired.empty());
  EXPECT_LE(later.visits, 1);
  EXPECT_EQ(none.visits, 0);
  EXPECT_GE(stays.fired.size(), 5u);
  // A watch with nothing filed lets the sweeper's timer stop: run() then returns by itself.
  stays.detach();
  later.detach();
  moved.detach();
  context.restart();
  const Clock::time_point idleStart = Clock::now();
  context.run_for(2s);
  EXPECT_LT(Clock::now() - idleStart, 1s);
}

TEST(DeadlineSweeper, WatchesMayGoAwayFromInsideASweep) {
  asio::io_context context;
  DeadlineSweeper sweeper(context);
  const Clock::time_point due = Clock::now() + 20ms;
  std::vector<std::unique_ptr<RecordingWatch>> watches;
  for (int i = 0; i < 6; ++i) {
    watches.push_back(std::make_unique<RecordingWatch>());
    watches.back()->attach(sweeper);
    watches.back()->set(due);  // all in the same slot of the wheel
  }
  // Whichever fires first destroys every other watch, as a connection's end can.
  int firedFirst = -1;
  for (int i = 0; i < 6; ++i) {
    watches[static_cast<std::size_t>(i)]->onFire = [&, i] {
      if (firedFirst >= 0) return;
      firedFirst = i;
      for (int j = 0; j < 6; ++j) {
        if (j != i) watches[static_cast<std::size_t>(j)].reset();
      }
    };
  }
  context.run_for(200ms);
  ASSERT_GE(firedFirst, 0);
  ASSERT_NE(watches[static_cast<std::size_t>(firedFirst)], nullptr);
  EXPECT_EQ(watches[static_cast<std::size_t>(firedFirst)]->fired.size(), 1u);
}

TEST(DeadlineSweeper, DrainReachesEveryWatchIncludingLaterOnes) {
  struct DrainWatch final : DeadlineWatch {
    void onSweep(Clock::time_point) override {}
    Clock::time_point earliestDeadline() const override { return kNoDeadline; }
    void onDrain() override { ++drains; }
    int drains = 0;
  };
  asio::io_context context;
  DeadlineSweeper sweeper(context);
  DrainWatch before;
  before.attach(sweeper);
  sweeper.drain();
  DrainWatch after;
  after.attach(sweeper);
  sweeper.drain();  // once only
  EXPECT_EQ(before.drains, 1);
  EXPECT_EQ(after.drains, 1);
}

}  // namespace
}  // namespace vorna::net

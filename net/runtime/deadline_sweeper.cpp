#include "net/runtime/deadline_sweeper.hpp"

#include <algorithm>

namespace vorna::net {

DeadlineWatch::~DeadlineWatch() { detach(); }

void DeadlineWatch::attach(DeadlineSweeper& sweeper) {
  detach();
  sweeper.add(*this);
}

void DeadlineWatch::detach() {
  if (sweeper_ != nullptr) sweeper_->remove(*this);
}

DeadlineSweeper::DeadlineSweeper(asio::io_context& context)
    : timer_(context), sweptTick_(tickOf(Clock::now())) {}

DeadlineSweeper::~DeadlineSweeper() {
  while (head_ != nullptr) remove(*head_);
}

std::int64_t DeadlineSweeper::tickOf(Clock::time_point t) {
  // Rounded up: the period swept at or after the deadline.
  const auto since = t.time_since_epoch();
  return static_cast<std::int64_t>((since + kSweepPeriod - Clock::duration(1)) / kSweepPeriod);
}

void DeadlineSweeper::add(DeadlineWatch& watch) {
  watch.sweeper_ = this;
  watch.prev_ = nullptr;
  watch.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &watch;
  head_ = &watch;
  file(watch, watch.earliestDeadline());
  if (draining_) watch.onDrain();
}

void DeadlineSweeper::drain() {
  if (draining_) return;
  draining_ = true;
  // A watch may detach itself, or another one, from inside onDrain.
  for (DeadlineWatch* w = head_; w != nullptr; w = cursor_) {
    cursor_ = w->next_;
    w->onDrain();
  }
  cursor_ = nullptr;
}

void DeadlineSweeper::remove(DeadlineWatch& watch) {
  // A watch may go away while a sweep or a drain is calling into another one.
  if (cursor_ == &watch) cursor_ = watch.next_;
  unfile(watch);
  if (watch.prev_ != nullptr) watch.prev_->next_ = watch.next_;
  if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
  if (head_ == &watch) head_ = watch.next_;
  watch.sweeper_ = nullptr;
  watch.prev_ = watch.next_ = nullptr;
}

void DeadlineSweeper::file(DeadlineWatch& watch, Clock::time_point deadline) {
  if (deadline == kNoDeadline) return;
  const std::int64_t tick = std::max(tickOf(deadline), sweptTick_ + 1);
  if (watch.filedTick_ <= tick) return;  // it is visited earlier, and filed again then
  unfile(watch);
  DeadlineWatch*& slot = wheel_[static_cast<std::size_t>(tick) % kSlots];
  watch.filedTick_ = tick;
  watch.slotPrev_ = nullptr;
  watch.slotNext_ = slot;
  if (slot != nullptr) slot->slotPrev_ = &watch;
  slot = &watch;
  ++filed_;
  arm();
}

void DeadlineSweeper::unfile(DeadlineWatch& watch) {
  if (watch.filedTick_ == DeadlineWatch::kNotFiled) return;
  if (slotCursor_ == &watch) slotCursor_ = watch.slotNext_;
  if (watch.slotPrev_ != nullptr) {
    watch.slotPrev_->slotNext_ = watch.slotNext_;
  } else {
    wheel_[static_cast<std::size_t>(watch.filedTick_) % kSlots] = watch.slotNext_;
  }
  if (watch.slotNext_ != nullptr) watch.slotNext_->slotPrev_ = watch.slotPrev_;
  watch.slotPrev_ = watch.slotNext_ = nullptr;
  watch.filedTick_ = DeadlineWatch::kNotFiled;
  --filed_;
}

void DeadlineSweeper::arm() {
  if (armed_ || filed_ == 0) return;
  armed_ = true;
  timer_.expires_after(kSweepPeriod);
  timer_.async_wait([this](const std::error_code& ec) {
    armed_ = false;
    if (!ec) sweep();
  });
}

void DeadlineSweeper::sweep() {
  const Clock::time_point now = Clock::now();
  // Periods that ended while the thread was busy are swept too; after a long pause one turn
  // of the wheel covers them all.
  const std::int64_t last = now.time_since_epoch() / kSweepPeriod;
  const std::int64_t first = std::max(sweptTick_ + 1, last - static_cast<std::int64_t>(kSlots) + 1);
  for (std::int64_t tick = first; tick <= last; ++tick) {
    // Marked swept first, so that a watch filed while this period is swept goes to a later one.
    sweptTick_ = tick;
    sweepSlot(tick, now);
  }
  arm();
}

void DeadlineSweeper::sweepSlot(std::int64_t tick, Clock::time_point now) {
  const std::int64_t nowTick = now.time_since_epoch() / kSweepPeriod;
  for (DeadlineWatch* w = wheel_[static_cast<std::size_t>(tick) % kSlots]; w != nullptr;
       w = slotCursor_) {
    slotCursor_ = w->slotNext_;
    if (w->filedTick_ > nowTick) continue;  // filed for a later turn of the wheel
    unfile(*w);
    w->onSweep(now);
    // onSweep may have detached it; a deadline that has passed and stays set (the connection
    // has not reacted yet) is looked at again in the next period.
    if (w->sweeper_ == this) {
      const Clock::time_point next = w->earliestDeadline();
      if (next != kNoDeadline) file(*w, std::max(next, now + kSweepPeriod));
    }
  }
  slotCursor_ = nullptr;
}

}  // namespace vorna::net

#include "net/runtime/deadline_sweeper.hpp"

namespace vorna::net {

DeadlineWatch::~DeadlineWatch() { detach(); }

void DeadlineWatch::attach(DeadlineSweeper& sweeper) {
  detach();
  sweeper.add(*this);
}

void DeadlineWatch::detach() {
  if (sweeper_ != nullptr) sweeper_->remove(*this);
}

DeadlineSweeper::DeadlineSweeper(asio::io_context& context) : timer_(context) {}

DeadlineSweeper::~DeadlineSweeper() {
  while (head_ != nullptr) remove(*head_);
}

void DeadlineSweeper::add(DeadlineWatch& watch) {
  watch.sweeper_ = this;
  watch.prev_ = nullptr;
  watch.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &watch;
  head_ = &watch;
  arm();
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
  // A watch may go away while a sweep is calling into another one.
  if (cursor_ == &watch) cursor_ = watch.next_;
  if (watch.prev_ != nullptr) watch.prev_->next_ = watch.next_;
  if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
  if (head_ == &watch) head_ = watch.next_;
  watch.sweeper_ = nullptr;
  watch.prev_ = watch.next_ = nullptr;
}

void DeadlineSweeper::arm() {
  if (armed_ || head_ == nullptr) return;
  armed_ = true;
  timer_.expires_after(kSweepPeriod);
  timer_.async_wait([this](const std::error_code& ec) {
    armed_ = false;
    if (!ec) sweep();
  });
}

void DeadlineSweeper::sweep() {
  const Clock::time_point now = Clock::now();
  for (DeadlineWatch* w = head_; w != nullptr; w = cursor_) {
    cursor_ = w->next_;
    w->onSweep(now);
  }
  cursor_ = nullptr;
  arm();
}

}  // namespace vorna::net

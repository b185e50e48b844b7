/*
 * Counts running programs in total and per connection under one mutex. A taken slot lowers both
 * counts when it is destroyed, so the ProgramSlots must outlive its slots.
 */
#include "serving/cgi/program_slots.hpp"

namespace vorna::serving {

ProgramSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->giveBack(connection_);
}

ProgramSlots::Slot ProgramSlots::tryTake(std::string_view connection) {
  std::lock_guard lock(mutex_);
  if (running_ >= limits_.perProcess) return {};
  auto [entry, added] = perConnection_.try_emplace(std::string(connection), 0);
  if (entry->second >= limits_.perConnection) return {};
  ++entry->second;
  ++running_;
  return Slot(this, entry->first);
}

std::size_t ProgramSlots::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void ProgramSlots::giveBack(const std::string& connection) {
  std::lock_guard lock(mutex_);
  --running_;
  auto entry = perConnection_.find(connection);
  // The entry goes with its connection's last slot, so addresses no longer running anything do not
  // pile up.
  if (entry != perConnection_.end() && --entry->second == 0) perConnection_.erase(entry);
}

}  // namespace vorna::serving

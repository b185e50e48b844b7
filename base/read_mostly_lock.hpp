#pragma once
// A reader/writer lock for data that is read on every request and written rarely.
//
// One reader/writer lock shared by every thread costs each reader an atomic write to a cache
// line that the other cores read and write too: with two engine threads taking it several times
// per request, the line travels between the cores at every hold. Here the lock is split into
// slots, each on a cache line of its own; a reader takes only its thread's slot (shared), so
// readers on different threads touch different lines. A writer takes every slot (exclusive), in
// slot order, so it excludes all readers and every other writer, exactly like one lock.
//
// Threads are given slots in turn at their first hold; when there are more threads than slots,
// some share a slot, which is still correct (the slot is a reader/writer lock itself).
// A thread must not take a write hold while it holds a read hold, as with any such lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <shared_mutex>

namespace vorna {

class ReadMostlyLock {
 public:
  // Enough for one slot per engine thread on the machines this runs on, plus the main loop's
  // and the background jobs' threads; beyond that, threads share.
  static constexpr std::size_t kSlots = 16;

  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  // The calling thread's slot, to hold with std::shared_lock for a read.
  std::shared_mutex& readerSlot() { return slots_[threadSlotIndex()].mutex; }

  // Exclusive hold over every slot (std::unique_lock / std::lock_guard).
  void lock() {
    for (Slot& slot : slots_) slot.mutex.lock();
  }
  void unlock() {
    for (Slot& slot : slots_) slot.mutex.unlock();
  }

 private:
  // Two adjacent lines per slot would keep the hardware's adjacent-line prefetch from pairing
  // two slots; one line per slot is what the other cores' readers must not share.
  struct alignas(64) Slot {
    std::shared_mutex mutex;
  };

  static std::size_t threadSlotIndex() {
    static std::atomic<std::size_t> nextThread{0};
    thread_local const std::size_t index =
        nextThread.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return index;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace vorna

#include "base/read_mostly_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vorna {
namespace {

// Writers keep two counters equal, with a pause between the two steps; readers on other threads
// (so on other slots) must never see them apart, and writers must never lose an increment.
// More threads than slots, so that some threads share a slot too.
TEST(ReadMostlyLock, WritersExcludeReadersOnEverySlotAndEachOther) {
  ReadMostlyLock lock;
  long first = 0, second = 0;
  constexpr int kWriters = 3, kWritesEach = 2000;
  constexpr int kReaders = static_cast<int>(ReadMostlyLock::kSlots) + 2;
  std::atomic<int> writersLeft{kWriters};
  std::atomic<long> torn{0}, reads{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      while (writersLeft.load() > 0) {
        {
          std::shared_lock hold(lock.readerSlot());
          if (first != second) ++torn;
          ++reads;
        }
        // Slots prefer readers, as the platform's reader/writer lock does: readers that never
        // let go would keep a writer out.
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kWritesEach; ++k) {
        std::lock_guard hold(lock);
        ++first;
        std::this_thread::yield();
        ++second;
      }
      --writersLeft;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(first, kWriters * kWritesEach);
  EXPECT_EQ(second, kWriters * kWritesEach);
}

}  // namespace
}  // namespace vorna

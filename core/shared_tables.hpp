#pragma once
// The one owner of the process-wide tables and of the reader/writer lock over them.
//
// The tables are reached only through `read` and `write`, which hold the lock while the given
// callback runs and hand it the tables. A function that takes `Tables&` therefore runs inside a
// hold; one that takes `SharedTables&` takes the lock itself, as briefly as it can. The callback
// must be plain code: no coroutine (checked below), and no file-system work, child process,
// socket or timer wait inside it. Work out what to change first, then apply it in one hold.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "base/read_mostly_lock.hpp"
#include "core/tables.hpp"

namespace vorna {

namespace detail {
template <class R>
concept Awaitable = requires(R& r) {
  r.await_ready();
};
}  // namespace detail

class SharedTables {
 public:
  SharedTables() = default;
  SharedTables(const SharedTables&) = delete;
  SharedTables& operator=(const SharedTables&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    return readVersioned(
        [&f](const Tables& t, std::uint64_t) -> decltype(auto) { return std::forward<F>(f)(t); });
  }

  // As `read`, with the version of the tables: a number that changes with every `write` and
  // that no other state of any tables object in the process has had, so that a value worked
  // out from the tables in one hold can be kept for as long as the version stays the same.
  template <class F>
  decltype(auto) readVersioned(F&& f) const {
    static_assert(!detail::Awaitable<std::invoke_result_t<F, const Tables&, std::uint64_t>>,
                  "a coroutine must not run while the tables are held");
    std::shared_lock lock(lock_.readerSlot());
    return std::forward<F>(f)(std::as_const(tables_), version_.load(std::memory_order_relaxed));
  }

  // The version readVersioned would give now, found without holding the tables: a value kept
  // under it is still what the tables give. A request that comes after a write completed sees
  // that write's version; one that overlaps a write may see the version before it, as if it had
  // come first.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Runs `f` while holding the pass lock. Work over the start directory (the passes of start-up
  // and the main loop, the rebuild after the sites directory changed, the console's site and
  // upload actions) happens outside the tables' lock in several holds; this second lock keeps
  // such runs from interleaving. Taken before the tables' lock, never inside a hold, and not
  // again inside `f`.
  template <class F>
  decltype(auto) exclusivePass(F&& f) {
    std::lock_guard lock(passLock_);
    return std::forward<F>(f)();
  }

  template <class F>
  decltype(auto) write(F&& f) {
    return holding(lock_, tables_, [this, &f](Tables& t) -> decltype(auto) {
      // Changed before the tables: a reader that still finds the old version without the hold
      // uses only values kept from before this write.
      version_.store(freshVersion(), std::memory_order_release);
      return std::forward<F>(f)(t);
    });
  }

  // Runs `f` on the rate control's per-address counting windows. They are written at every
  // connection event on every engine thread, so they sit under a mutex of their own instead of
  // the tables' lock: a count neither waits for the tables' readers nor holds them up. Same
  // rules for `f` as for `write`; never taken inside a hold of the tables, and the tables are
  // never taken inside `f`.
  template <class F>
  decltype(auto) addressWindows(F&& f) {
    return holding(windowsLock_, addressWindows_, std::forward<F>(f));
  }

 private:
  // Runs `f` on `value` while `lock` is held exclusively.
  template <class Lock, class Value, class F>
  static decltype(auto) holding(Lock& lock, Value& value, F&& f) {
    static_assert(!detail::Awaitable<std::invoke_result_t<F, Value&>>,
                  "a coroutine must not run while the tables are held");
    std::lock_guard hold(lock);
    return std::forward<F>(f)(value);
  }

  static std::uint64_t freshVersion() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // Read on every request by every engine thread, written by passes, console actions and
  // denials: readers take only their own thread's slot (base/read_mostly_lock.hpp).
  mutable ReadMostlyLock lock_;
  // See readVersioned; changed under the write hold.
  std::atomic<std::uint64_t> version_{freshVersion()};
  std::mutex passLock_;
  Tables tables_;
  std::mutex windowsLock_;
  AddressWindows addressWindows_;
};

}  // namespace vorna

#pragma once
// A small per-thread stock of objects whose memory is worth keeping (buffers, tables of
// strings): what one request gives back, the next request on the same thread takes, so the
// steady state of the request path allocates nothing and an idle connection holds nothing.
#include <array>
#include <cstddef>
#include <utility>

namespace vorna {

template <class T, std::size_t Capacity>
class ThreadRecycler {
 public:
  // The calling thread's stock, or null once the thread has begun to end (what is given back
  // after that is simply freed). The plain thread-local pointer stays valid to the very end,
  // unlike an object with a destructor.
  static ThreadRecycler* forThisThread() {
    if (ending_) return nullptr;
    if (current_ == nullptr) {
      thread_local Owner owner;
      current_ = new ThreadRecycler;
    }
    return current_;
  }

  // A kept object, or a default-constructed (empty) one when none is kept.
  T take() {
    if (count_ == 0) return T{};
    return std::move(stock_[--count_]);
  }
  // Keeps `item` when there is room; otherwise it is destroyed by the caller's copy.
  void give(T&& item) {
    if (count_ < Capacity) stock_[count_++] = std::move(item);
  }

 private:
  struct Owner {
    ~Owner() {
      ending_ = true;
      delete current_;
      current_ = nullptr;
    }
  };
  static inline thread_local ThreadRecycler* current_ = nullptr;
  static inline thread_local bool ending_ = false;

  std::array<T, Capacity> stock_{};
  std::size_t count_ = 0;
};

}  // namespace vorna

#pragma once
// Bytes received on a connection and not consumed yet (and, in HTTP/2, an answer's bytes not
// yet framed). Growth leaves new space uninitialised, so a file can be read straight into it.
// The memory is released while the connection waits idle, so idle keep-alive connections cost
// little; blocks of the first size go back to the thread's stock, from which the next request
// on the thread takes one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include "base/thread_recycler.hpp"

namespace vorna::net {

class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { giveBack(); }

  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }

  void consume(std::size_t n) {
    begin_ += static_cast<std::uint32_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Free space of at least `minFree` bytes after the data, compacting or growing as needed.
  std::span<char> prepare(std::size_t minFree) {
    if (capacity_ - end_ < minFree && begin_ > 0) {
      std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < minFree) {
      if (minFree > kMaxCapacity - end_) throw std::length_error("input buffer over 4 GiB");
      const std::size_t wanted = std::min(
          std::max({std::size_t{capacity_} * 2, end_ + minFree, kInitialCapacity}), kMaxCapacity);
      std::unique_ptr<char[]> grown;
      if (wanted == kInitialCapacity) {
        if (BlockStock* stock = BlockStock::forThisThread()) grown = stock->take();
      }
      if (!grown) grown = std::make_unique_for_overwrite<char[]>(wanted);
      if (end_ > 0) std::memcpy(grown.get(), storage_.get(), end_);
      giveBack();
      storage_ = std::move(grown);
      capacity_ = static_cast<std::uint32_t>(wanted);
    }
    return {storage_.get() + end_, capacity_ - end_};
  }

  void commit(std::size_t n) { end_ += static_cast<std::uint32_t>(n); }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }

  // Frees the memory when no byte is held.
  void releaseIfEmpty() {
    if (end_ == begin_) {
      giveBack();
      begin_ = end_ = 0;
    }
  }

 private:
  static constexpr std::size_t kInitialCapacity = 4096;
  using BlockStock = ThreadRecycler<std::unique_ptr<char[]>, 16>;

  // Frees the storage, keeping a block of the first size in the thread's stock.
  void giveBack() {
    if (capacity_ == kInitialCapacity) {
      if (BlockStock* stock = BlockStock::forThisThread()) stock->give(std::move(storage_));
    }
    storage_.reset();
    capacity_ = 0;
  }

  // Offsets are 32-bit, so that the buffer, which every connection holds, takes 20 bytes (a
  // holder may place small fields in the rest of its 24).
  static constexpr std::size_t kMaxCapacity = UINT32_MAX;
  std::unique_ptr<char[]> storage_;
  std::uint32_t capacity_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

}  // namespace vorna::net

// The program's operator new and delete: small blocks a thread frees are kept for that thread's
// next allocations of the same size, in front of malloc.
//
// An HTTP/2 batch starts and ends dozens of streams at once, each allocating its stream, its
// coroutine frames and its strings; glibc's per-thread cache keeps only seven blocks of a size,
// so most of a batch went through malloc's slower shared bins on the way in and on the way
// out. Here a thread keeps up to kBlocksPerClass blocks per 16-byte class up to 1 KiB, and at
// most kMaxKeptBytes in all; larger blocks, and whatever does not fit, go to malloc and free.
// A block freed on another thread than the one that allocated it is simply kept by the thread
// that frees it (malloc's free, when it gets there, takes blocks from any thread).
//
// Linked into the program only (not into sanitizer builds, whose own operator new checks
// every use of the heap).
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Classes follow malloc's own block sizes (usable sizes of 16 * n + 8 bytes), so a kept block
// costs no more than the block malloc would give for the same request.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = 64;  // requests up to 1,032 bytes
constexpr std::uint32_t kBlocksPerClass = 64;
constexpr std::size_t kMaxKeptBytes = 256 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadBlocks {
  FreeBlock* heads[kClasses + 1] = {};
  std::uint32_t counts[kClasses + 1] = {};
  std::size_t keptBytes = 0;

  void releaseAll() {
    for (FreeBlock*& head : heads) {
      while (head != nullptr) {
        FreeBlock* block = head;
        head = block->next;
        std::free(block);
      }
    }
    keptBytes = 0;
  }
};

// Plain thread-locals (no guard on access); the owner, made on a thread's first use, gives the
// kept blocks back to malloc when the thread ends, and what is freed after that goes to free.
thread_local ThreadBlocks* current = nullptr;
thread_local bool ending = false;

struct Owner {
  ThreadBlocks blocks;
  ~Owner() {
    ending = true;
    current = nullptr;
    blocks.releaseAll();
  }
};

ThreadBlocks* blocksOfThisThread() {
  if (current != nullptr || ending) return current;
  thread_local Owner owner;
  current = &owner.blocks;
  return current;
}

// The class that serves a request of `size` bytes, and the bytes a block of a class holds.
std::size_t classOf(std::size_t size) { return size <= 24 ? 1 : (size + 7) / kGranule; }
std::size_t capacityOf(std::size_t cls) { return cls * kGranule + 8; }

void* allocate(std::size_t size) {
  const std::size_t cls = classOf(size);
  if (cls <= kClasses) {
    if (ThreadBlocks* blocks = blocksOfThisThread(); blocks != nullptr) {
      if (FreeBlock* block = blocks->heads[cls]; block != nullptr) {
        blocks->heads[cls] = block->next;
        --blocks->counts[cls];
        blocks->keptBytes -= capacityOf(cls);
        return block;
      }
    }
    size = capacityOf(cls);  // so that the block can serve any request of its class later
  }
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

// `cls`: a class the block can serve (it holds at least capacityOf(cls) bytes).
void keepOrFree(void* p, std::size_t cls) {
  if (cls <= kClasses) {
    ThreadBlocks* blocks = current;  // a thread that never allocated keeps nothing
    if (blocks != nullptr && blocks->counts[cls] < kBlocksPerClass &&
        blocks->keptBytes + capacityOf(cls) <= kMaxKeptBytes) {
      auto* block = static_cast<FreeBlock*>(p);
      block->next = blocks->heads[cls];
      blocks->heads[cls] = block;
      ++blocks->counts[cls];
      blocks->keptBytes += capacityOf(cls);
      return;
    }
  }
  std::free(p);
}

void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

void release(void* p) {
  if (p == nullptr) return;
  const std::size_t usable = malloc_usable_size(p);
  keepOrFree(p, usable < capacityOf(1) ? kClasses + 1 : (usable - 8) / kGranule);
}

void release(void* p, std::size_t size) {
  if (p == nullptr) return;
  keepOrFree(p, classOf(size));
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

// The program's small-block operator new and delete (app/small_blocks.cpp), linked into this
// check alone and built without sanitizers, which bring an operator new of their own. Every
// block handed out must hold the bytes asked for, and no two live blocks may share memory,
// whichever delete gave them back (sized, unsized, array, another thread's) and after threads
// that kept blocks have ended. Prints what failed and exits 1.
#include <malloc.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void fail(const char* what, std::size_t size) {
  if (++failures <= 20) std::fprintf(stderr, "small blocks: %s (size %zu)\n", what, size);
}

struct Block {
  unsigned char* p;
  std::size_t size;
  unsigned char mark;
  bool array;  // from operator new[], so given back by operator delete[]
};

// A live block, filled with its own mark over every byte asked for.
Block take(std::size_t size, unsigned char mark, int how) {
  void* p = nullptr;
  switch (how % 3) {
    case 0:
      p = ::operator new(size);
      break;
    case 1:
      p = ::operator new[](size);
      break;
    default:
      p = ::operator new(size, std::nothrow);
      break;
  }
  if (p == nullptr) {
    fail("no block", size);
    std::exit(1);
  }
  if (malloc_usable_size(p) < size) fail("block smaller than asked", size);
  std::memset(p, mark, size);
  return {static_cast<unsigned char*>(p), size, mark, how % 3 == 1};
}

// Checks the mark is whole (another block written over it shows here), then gives it back.
void giveBack(const Block& b, int how) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.mark) {
      fail("live block overwritten", b.size);
      break;
    }
  }
  const bool sized = how % 2 == 0;
  if (b.array) {
    sized ? ::operator delete[](b.p, b.size) : ::operator delete[](b.p);
  } else {
    sized ? ::operator delete(b.p, b.size) : ::operator delete(b.p);
  }
}

// Random sizes around and past the kept range, taken and given back in random order, keeping
// up to `live` blocks at once; some are handed to `outbox` for another thread to give back.
void churn(unsigned seed, std::size_t rounds, std::size_t live, std::vector<Block>* outbox,
           std::mutex* outboxLock) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> sizes(0, 1200);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < rounds; ++i) {
    const int how = static_cast<int>(random() % 12);
    if (blocks.size() < live && (blocks.empty() || random() % 2 == 0)) {
      blocks.push_back(take(sizes(random), static_cast<unsigned char>(random()), how));
      continue;
    }
    const std::size_t at = random() % blocks.size();
    const Block b = blocks[at];
    blocks[at] = blocks.back();
    blocks.pop_back();
    if (outbox != nullptr && how % 5 == 0) {
      std::lock_guard lock(*outboxLock);
      outbox->push_back(b);
    } else {
      giveBack(b, how);
    }
  }
  for (const Block& b : blocks) giveBack(b, 0);
}

}  // namespace

int main() {
  // Every size of the kept range and past it, each class reused by every size it serves.
  for (std::size_t size = 0; size <= 1100; ++size) {
    for (int how = 0; how < 6; ++how) giveBack(take(size, 0x5a, how), how / 3);
  }
  churn(1, 200000, 300, nullptr, nullptr);

  // Threads that take and give back, hand blocks to one another and end while blocks they
  // took are still live elsewhere.
  std::vector<Block> handed;
  std::mutex handedLock;
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back(churn, 100 + wave * 4 + t, 50000, 200, &handed, &handedLock);
    }
    std::thread drainer([&] {
      for (int i = 0; i < 200; ++i) {
        std::vector<Block> batch;
        {
          std::lock_guard lock(handedLock);
          batch.swap(handed);
        }
        for (const Block& b : batch) giveBack(b, i);
        std::this_thread::yield();
      }
    });
    for (std::thread& t : threads) t.join();
    drainer.join();
  }
  for (const Block& b : handed) giveBack(b, 1);

  if (failures > 0) {
    std::fprintf(stderr, "small blocks: %d failures\n", failures);
    return 1;
  }
  std::puts("small blocks: every block whole");
  return 0;
}

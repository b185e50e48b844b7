/*
 * Runs one io_context per thread and counts the open connections across them all. A graceful end
 * is drain, then waitForNoConnections, then stop; stop alone ends the loops without waiting for
 * connections. The count is shared between threads under a mutex, the round-robin index as an
 * atomic.
 */
#include "net/runtime/engine.hpp"

#include <asio/post.hpp>

namespace vorna::net {

Engine::Engine(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.push_back(std::make_unique<EngineThread>());
    // Without the guard, run() would return at once on a context that has no work yet.
    guards_.emplace_back(threads_.back()->context.get_executor());
  }
}

// The threads go first, while the count is still there: connections destroyed with their
// io_context (a parked one is held by its pending wait) report themselves closed.
Engine::~Engine() {
  stop();
  threads_.clear();
}

void Engine::start() {
  for (auto& t : threads_) {
    runners_.emplace_back([context = &t->context] { context->run(); });
  }
}

void Engine::stop() {
  guards_.clear();
  for (auto& t : threads_) t->context.stop();
  for (auto& r : runners_) {
    if (r.joinable()) r.join();
  }
  runners_.clear();
}

void Engine::connectionOpened() {
  std::lock_guard lock(connectionsMutex_);
  ++connections_;
}

void Engine::connectionClosed() {
  {
    std::lock_guard lock(connectionsMutex_);
    --connections_;
  }
  connectionsChanged_.notify_all();
}

void Engine::drain() {
  for (auto& t : threads_) {
    // A sweeper is used on its own thread only, hence the post instead of a direct call.
    asio::post(t->context, [thread = t.get()] { thread->sweeper.drain(); });
  }
}

bool Engine::waitForNoConnections(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(connectionsMutex_);
  return connectionsChanged_.wait_until(lock, deadline, [this] { return connections_ == 0; });
}

EngineThread& Engine::next() {
  return *threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()];
}

}  // namespace vorna::net

#pragma once
// The engine's threads: one io_context per thread, each with its own deadline sweeper.
// Connections are spread over the threads and stay on the one they were given.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/runtime/deadline_sweeper.hpp"

namespace vorna::net {

struct EngineThread {
  asio::io_context context{1};
  DeadlineSweeper sweeper{context};
};

class Engine {
 public:
  // `threads` 0 means one per processor.
  explicit Engine(std::size_t threads = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the threads; they run until stop().
  void start();
  void stop();

  // The thread for the next accepted connection (round robin).
  EngineThread& next();
  // The thread that runs the accepting tasks.
  EngineThread& acceptThread() { return *threads_.front(); }

  // Connections are counted from accept to close, so that a stop can wait for them.
  void connectionOpened();
  void connectionClosed();
  // Asks every connection to finish (see DeadlineWatch::onDrain). Returns at once.
  void drain();
  // Waits until no connection is open or `deadline` passes; true when none is open.
  bool waitForNoConnections(std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::unique_ptr<EngineThread>> threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> runners_;
  std::atomic<std::size_t> next_{0};
  std::mutex connectionsMutex_;
  std::condition_variable connectionsChanged_;
  std::size_t connections_ = 0;  // guarded by connectionsMutex_
};

}  // namespace vorna::net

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
#include <utility>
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

// One open connection of the engine, counted from accept until the token is destroyed. It goes
// with the connection rather than with any one task: an idle HTTP/1.x connection lets its task
// end and gets a new one when the client comes back, and stays counted meanwhile.
class OpenConnection {
 public:
  explicit OpenConnection(Engine& engine) : engine_(&engine) { engine.connectionOpened(); }
  OpenConnection(OpenConnection&& other) noexcept
      : engine_(std::exchange(other.engine_, nullptr)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (engine_ != nullptr) engine_->connectionClosed();
  }

 private:
  Engine* engine_;
};

}  // namespace vorna::net

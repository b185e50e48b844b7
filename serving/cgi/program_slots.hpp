#pragma once
// Bounds on how many programs run at once: for the whole process, and for one client
// connection (an HTTP/2 connection can ask for many at once; an HTTP/1 one asks for one at a
// time). A request that finds no free slot waits a little for one, then is refused.
// The process groups of the programs that run are kept here too, so that the server can end
// them when it stops.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/child_groups.hpp"

namespace vorna::serving {

struct ProgramLimits {
  std::size_t perProcess = 128;
  std::size_t perConnection = 16;
  // How long a request waits for a slot before it is answered 503.
  std::chrono::milliseconds slotWait{1000};
};

class ProgramSlots {
 public:
  explicit ProgramSlots(ProgramLimits limits = {}) : limits_(limits) {}
  ProgramSlots(const ProgramSlots&) = delete;
  ProgramSlots& operator=(const ProgramSlots&) = delete;

  // A slot held for one run; given back when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), connection_(std::move(other.connection_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept {
      std::swap(owner_, other.owner_);
      std::swap(connection_, other.connection_);
      return *this;
    }
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ProgramSlots;
    Slot(ProgramSlots* owner, std::string connection)
        : owner_(owner), connection_(std::move(connection)) {}
    ProgramSlots* owner_ = nullptr;
    std::string connection_;
  };

  // A slot for a run on the client connection `connection` (its peer address), or an empty
  // one when a bound is reached.
  Slot tryTake(std::string_view connection);
  const ProgramLimits& limits() const { return limits_; }
  std::size_t running() const;
  // The process groups of the running programs.
  ChildGroups& groups() { return groups_; }

 private:
  void giveBack(const std::string& connection);

  const ProgramLimits limits_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::size_t> perConnection_;
  ChildGroups groups_;
};

}  // namespace vorna::serving

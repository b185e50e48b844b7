#pragma once
// Values worked out from the shared tables, kept on one thread for the next requests: each is
// filed under the tables' version (SharedTables::readVersioned) and is found again only while
// the tables keep that version. TablesMemo keeps a few, each under a key of two texts, replaced
// in turn; TablesSnapshot keeps one value of the whole tables.
// Thread: one memo per thread (thread_local); never shared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/shared_tables.hpp"

namespace vorna {

template <class Value, std::size_t Entries = 8>
class TablesMemo {
 public:
  // Longer keys are not kept, so that a client cannot make the memo hold large texts.
  static constexpr std::size_t kMaxKeptKey = 255;

  // The value for (first, second) under the tables' current version: the kept one, found
  // without holding the tables, else `workOut(tables)` in one read hold, kept when
  // `worthKeeping(value)` says so.
  template <class WorkOut, class WorthKeeping>
  Value get(const SharedTables& tables, std::string_view first, std::string_view second,
            WorkOut&& workOut, WorthKeeping&& worthKeeping) {
    if (const Value* kept = find(tables.version(), first, second)) return *kept;
    return tables.readVersioned([&](const Tables& t, std::uint64_t version) {
      Value fresh = workOut(t);
      if (worthKeeping(fresh)) keep(version, first, second, fresh);
      return fresh;
    });
  }
  template <class WorkOut>
  Value get(const SharedTables& tables, std::string_view first, std::string_view second,
            WorkOut&& workOut) {
    return get(tables, first, second, std::forward<WorkOut>(workOut),
               [](const Value&) { return true; });
  }

 private:
  // The value kept for (first, second) under `version`, or nullptr.
  const Value* find(std::uint64_t version, std::string_view first, std::string_view second) const {
    for (const Entry& e : entries_) {
      if (e.version == version && e.first == first && e.second == second) return &e.value;
    }
    return nullptr;
  }

  void keep(std::uint64_t version, std::string_view first, std::string_view second,
            const Value& value) {
    if (first.size() + second.size() > kMaxKeptKey) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % Entries;
    e.version = version;
    e.first.assign(first);
    e.second.assign(second);
    e.value = value;
  }

  struct Entry {
    std::uint64_t version = 0;  // no tables have version 0: an unused entry never matches
    std::string first;
    std::string second;
    Value value{};
  };
  std::array<Entry, Entries> entries_;
  std::size_t next_ = 0;
};

// One value worked out from the whole tables (a few settings, a flag), found without holding
// them while their version stays the same.
template <class Value>
class TablesSnapshot {
 public:
  // The value `workOut(tables)` gives now; worked out again, in one read hold, only after a
  // write.
  template <class WorkOut>
  const Value& get(const SharedTables& tables, WorkOut&& workOut) {
    if (version_ != tables.version()) {
      tables.readVersioned([&](const Tables& t, std::uint64_t version) {
        value_ = workOut(t);
        version_ = version;
      });
    }
    return value_;
  }

 private:
  std::uint64_t version_ = 0;  // no tables have version 0
  Value value_{};
};

}  // namespace vorna

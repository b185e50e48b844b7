#include "core/shared_tables.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/tables_memo.hpp"

namespace vorna {
namespace {

std::uint64_t versionOf(const SharedTables& shared) {
  return shared.readVersioned([](const Tables&, std::uint64_t version) { return version; });
}

// Values worked out from the tables are kept by their version, per thread and across tables
// objects (one per test, often at the same address): a version must change with every write
// and never come back, in any tables object.
TEST(SharedTables, VersionsChangeWithEveryWriteAndAreNeverShared) {
  auto first = std::make_unique<SharedTables>();
  const std::uint64_t firstVersion = versionOf(*first);
  EXPECT_EQ(versionOf(*first), firstVersion);  // reading leaves it
  first->write([](Tables&) {});
  const std::uint64_t written = versionOf(*first);
  EXPECT_NE(written, firstVersion);
  first.reset();

  // A new object where the old one was, with the same (no) writes, still has a version of its
  // own.
  auto second = std::make_unique<SharedTables>();
  const std::uint64_t secondVersion = versionOf(*second);
  EXPECT_NE(secondVersion, firstVersion);
  EXPECT_NE(secondVersion, written);
  EXPECT_NE(secondVersion, 0u);
}

// The version found without a hold is the one a hold gives, before and after a write; a
// snapshot is worked out again exactly when a write came between two asks, whichever tables
// object it is asked of.
TEST(SharedTables, SnapshotFollowsTheVersionFoundWithoutAHold) {
  SharedTables shared;
  EXPECT_EQ(shared.version(), versionOf(shared));
  shared.write([](Tables& t) { t.maxUriBytes = 100; });
  EXPECT_EQ(shared.version(), versionOf(shared));

  TablesSnapshot<std::int64_t> snapshot;
  int workedOut = 0;
  const auto uriLimit = [&](const Tables& t) {
    ++workedOut;
    return t.maxUriBytes;
  };
  EXPECT_EQ(snapshot.get(shared, uriLimit), 100);
  EXPECT_EQ(snapshot.get(shared, uriLimit), 100);
  EXPECT_EQ(workedOut, 1);

  shared.write([](Tables& t) { t.maxUriBytes = 200; });
  EXPECT_EQ(snapshot.get(shared, uriLimit), 200);
  EXPECT_EQ(workedOut, 2);

  SharedTables other;
  other.write([](Tables& t) { t.maxUriBytes = 300; });
  EXPECT_EQ(snapshot.get(other, uriLimit), 300);
  EXPECT_EQ(snapshot.get(shared, uriLimit), 200);
  EXPECT_EQ(workedOut, 4);
}

}  // namespace
}  // namespace vorna

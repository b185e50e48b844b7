#include "serving/cgi/program_slots.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorna::serving {
namespace {

// Both bounds hold at once, and every slot given back can be taken again.
TEST(ProgramSlots, BoundsPerConnectionAndPerProcess) {
  ProgramSlots slots({.perProcess = 3, .perConnection = 2});
  std::vector<ProgramSlots::Slot> held;
  held.push_back(slots.tryTake("10.0.0.1:1000"));
  held.push_back(slots.tryTake("10.0.0.1:1000"));
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(slots.tryTake("10.0.0.1:1000"));  // that connection's bound
  held.push_back(slots.tryTake("10.0.0.1:1001"));
  EXPECT_TRUE(held[2]);
  EXPECT_FALSE(slots.tryTake("10.0.0.2:1000"));  // the process bound
  EXPECT_EQ(slots.running(), 3u);

  held.erase(held.begin());                     // one run of the first connection ends
  EXPECT_TRUE(slots.tryTake("10.0.0.2:1000"));  // taken and given back at once
  ProgramSlots::Slot again = slots.tryTake("10.0.0.1:1000");
  EXPECT_TRUE(again);
  held.clear();
  again = ProgramSlots::Slot();
  EXPECT_EQ(slots.running(), 0u);
}

}  // namespace
}  // namespace vorna::serving

/*
 * Tests the C600 Topology table and the timing helpers time_to_mux and direction. The table is
 * checked to be a permutation of the 1472 physical tile ids, along with sample logical-to-physical
 * entries. Latencies and direction codes are checked on sample physical pairs, then over every
 * ordered pair of distinct tiles.
 */
#include "ipu_exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

TEST(Topology, C600IsAPermutationOfAllTiles) {
  const Topology t = Topology::c600();
  ASSERT_EQ(t.size(), 1472u);
  // A set of 1472 distinct ids between 0 and 1471 covers each id exactly once.
  std::set<std::uint16_t> seen(t.physical_ids().begin(), t.physical_ids().end());
  EXPECT_EQ(seen.size(), 1472u);
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), 1471);
}

TEST(Topology, C600TableEntries) {
  const Topology t = Topology::c600();
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},     {1, 2},     {2, 64}, {3, 66},    {44, 1408}, {46, 1409},
      {47, 1411}, {48, 1345}, {92, 4}, {1470, 61}, {1471, 63},
  };
  for (auto [logical, physical] : cases) EXPECT_EQ(t.physical(logical), physical) << "logical " << logical;
}

TEST(Topology, LogicalIdOutOfRangeIsTileError) {
  const Topology t = Topology::c600();
  // The first invalid logical id raises a tile error carrying that id.
  try {
    (void)t.physical(1472);
    FAIL();
  } catch (const ExchangeError& e) {
    EXPECT_EQ(e, ExchangeError::tile(1472));
  }
  EXPECT_THROW((void)t.physical(0xFFFF), ExchangeError);
}

TEST(Timing, LatencyExamples) {
  struct Case {
    std::uint16_t s, r;
    std::int32_t latency;
    std::uint32_t direction;
  };
  const Case cases[] = {
      {0, 2, -28, 1},                        // D = 2
      {2, 0, -29, 1},                        // D = 1: not symmetric
      {0, 1409, -69, 1},                     // D = 5
      {63, 0, -13, 1},   {1440, 0, 112, 2},  // D = -47
      {1, 1412, -78, 1},
  };
  // The pairs 1 to 1412 and 1440 to 0 give the extreme latencies found over all pairs in the next
  // test.
  for (const auto& c : cases) {
    EXPECT_EQ(time_to_mux(c.s, c.r), c.latency) << c.s << " -> " << c.r;
    EXPECT_EQ(direction(c.s, c.r), c.direction) << c.s << " -> " << c.r;
  }
}

TEST(Timing, LatencyRangeAndDirectionsOverAllC600Pairs) {
  const Topology t = Topology::c600();
  std::int32_t lo = 1000, hi = -1000;
  bool saw_one = false, saw_two = false;
  // Visits all 1472 × 1471 ordered pairs, skipping a tile paired with itself, to find the latency
  // range and the direction codes in use.
  for (std::uint16_t s : t.physical_ids()) {
    for (std::uint16_t r : t.physical_ids()) {
      if (s == r) continue;
      const std::int32_t f = time_to_mux(s, r);
      lo = std::min(lo, f);
      hi = std::max(hi, f);
      const std::uint32_t d = direction(s, r);
      ASSERT_TRUE(d == 1 || d == 2);
      (d == 1 ? saw_one : saw_two) = true;
    }
  }
  // The bounds -78 and 112 are reached by pairs listed in LatencyExamples.
  EXPECT_EQ(lo, -78);
  EXPECT_EQ(hi, 112);
  EXPECT_TRUE(saw_one && saw_two);
}

}  // namespace
}  // namespace ipu_exchange

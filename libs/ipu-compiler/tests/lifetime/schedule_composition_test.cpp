/*
 * Tests append_child_schedule, which moves a child's phases and allocation records onto the end of
 * a parent. Phase-based fields are shifted by the parent's phase count, and the peak SRAM tables
 * are merged by keeping the larger value per tile. The child is left with no phases or records but
 * keeps its peak table. The tile counts must match. Any shift that would overflow, or turn a
 * finite end into the open end, is refused and the parent is left as it was.
 */
#include "ipu_compiler/lifetime/schedule_composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace lifetime_test;

// A parent of 7 phases with two records and a peak table.
Schedule parent_fixture() {
  // Seven phases, so every shifted child phase moves up by 7.
  Schedule parent = make_schedule(4, "ECECECE");
  push(parent, home(1, 0, 0x1000, 64, 0, kOpen));
  push(parent, home(2, 1, 0x1000, 64, 1, 3));
  mutable_peaks(parent) = {{1, 100}, {2, 50}};
  return parent;
}

Schedule child_fixture() {
  Schedule child = make_schedule(4, "ECEC");
  push(child, home(10, 0, 0x2000, 64, 0, kOpen));
  push(child, home(11, 0, 0x3000, 64, 0, 5));
  push(child, home(12, 1, 0x3000, 64, 3, kOpen));
  // Staging for exchange phase 2 on tile 2, live at phases 2..3.
  push(child, staging(13, 2, 2, 0x50000, 32, 2, 3));
  mutable_peaks(child) = {{2, 80}, {3, 10}};
  return child;
}

TEST(AppendChildSchedule, ShiftsPhaseIndicesAndMovesEverything) {
  Schedule parent = parent_fixture();
  // Build the parent's index first: appended records must reach it.
  ASSERT_FALSE(store(parent).is_live_at(tid(12), 1, 10));
  Schedule child = child_fixture();
  append_child_schedule(parent, child);

  const auto& rs = records(parent);
  ASSERT_EQ(rs.size(), 6u);
  struct Expected {
    std::uint64_t tensor, live_from, live_until;
  };
  // With a shift of 7, tensor 11 goes from 0..5 to 7..12, tensor 12 from 3..open to 10..open, and
  // tensor 13 from 2..3 to 9..10. Tensor 10 at 0..open keeps 0..open.
  const Expected expected[] = {{1, 0, kOpen}, {2, 1, 3},       {10, 0, kOpen},
                               {11, 7, 12},   {12, 10, kOpen}, {13, 9, 10}};
  for (std::size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].tensor, tid(expected[i].tensor)) << i;
    EXPECT_EQ(rs[i].live_from, expected[i].live_from) << i;
    EXPECT_EQ(rs[i].live_until, expected[i].live_until) << i;
  }
  EXPECT_EQ(staging_phase_of(rs[5]), 9u);
  // Tensor 12 now starts at phase 10 on tile 1, so it is live at phase 10 and not at phase 9.
  EXPECT_TRUE(store(parent).is_live_at(tid(12), 1, 10));
  EXPECT_FALSE(store(parent).is_live_at(tid(12), 1, 9));

  // Phases follow the parent's, compute phases keep operation == index.
  ASSERT_EQ(phases(parent).size(), 11u);
  std::string kinds;
  for (std::size_t p = 0; p < 11; ++p) {
    kinds += phases(parent)[p].is_compute() ? 'C' : 'E';
    if (phases(parent)[p].is_compute()) {
      EXPECT_EQ(operation_id(phases(parent)[p]), p);
    }
  }
  // The parent's ECECECE followed by the child's ECEC. The child's compute phases 1 and 3 become
  // phases 8 and 10, with matching operations.
  EXPECT_EQ(kinds, "ECECECEECEC");
  EXPECT_TRUE(phases(child).empty());
  EXPECT_TRUE(records(child).empty());
  // Tile 2 takes the child's 80 over the parent's 50. Tiles 1 and 3 each come from one side only.
  EXPECT_THAT(peaks(parent), ::testing::ElementsAre(::testing::Pair(1, 100u), ::testing::Pair(2, 80u),
                                                    ::testing::Pair(3, 10u)));
  // The child keeps its own table.
  EXPECT_EQ(peaks(child).size(), 2u);
}

TEST(AppendChildSchedule, EmptyChildOnlyMergesPeaks) {
  Schedule parent = parent_fixture();
  Schedule child = make_schedule(4, "");
  mutable_peaks(child) = {{1, 20}, {9, 7}};
  append_child_schedule(parent, child);
  EXPECT_EQ(phases(parent).size(), 7u);
  EXPECT_EQ(records(parent).size(), 2u);
  // The parent's 100 on tile 1 beats the child's 20, and tile 9 is added.
  EXPECT_THAT(peaks(parent), ::testing::ElementsAre(::testing::Pair(1, 100u), ::testing::Pair(2, 50u),
                                                    ::testing::Pair(9, 7u)));
}

TEST(AppendChildSchedule, ErrorsLeaveTheParentUnchanged) {
  struct Case {
    const char* message;
    void (*spoil)(Schedule& child);
  };
  // Apart from the tile count, each spoil makes one child value go wrong when 7 is added. kOpen -
  // 3 as an end and kOpen - 2 as a start go past kOpen, and kOpen - 7 would land on kOpen itself.
  // SIZE_MAX - 6 overflows the staging phase, and UINT64_MAX - 6 overflows the operation number.
  const Case cases[] = {
      {"invalid graph: composed schedules have different tile counts",
       [](Schedule& child) { set_tile_count(child, 5); }},
      {"invalid graph: allocation phase overflow",
       [](Schedule& child) { push(child, home(20, 0, 0, 4, 1, kOpen - 3)); }},
      {"invalid graph: allocation phase overflow",
       [](Schedule& child) { push(child, home(20, 0, 0, 4, kOpen - 2, kOpen)); }},
      // A finite end must not turn into the open end.
      {"invalid graph: allocation phase overflow",
       [](Schedule& child) { push(child, home(20, 0, 0, 4, 1, kOpen - 7)); }},
      {"invalid graph: staging phase overflow",
       [](Schedule& child) { push(child, staging(20, SIZE_MAX - 6, 0, 0, 4, 0, kOpen)); }},
      {"invalid graph: operation ID overflow",
       [](Schedule& child) { mutable_phases(child).push_back(compute_phase(UINT64_MAX - 6, {})); }},
  };
  // Each case gets fresh schedules. The checks below confirm that the failed append left the
  // parent with 7 phases and 2 records, tensor 2 still ending at 3, and tile 2's peak still 50.
  for (const Case& c : cases) {
    Schedule parent = parent_fixture();
    Schedule child = child_fixture();
    c.spoil(child);
    expect_graph_error([&] { append_child_schedule(parent, child); }, c.message);
    EXPECT_EQ(phases(parent).size(), 7u) << c.message;
    ASSERT_EQ(records(parent).size(), 2u) << c.message;
    EXPECT_EQ(records(parent)[1].live_until, 3u) << c.message;
    EXPECT_EQ(peaks(parent).at(2), 50u) << c.message;
  }
}

TEST(AppendChildSchedule, ShiftsUpToTheLargestPhase) {
  // A live_until of 2^64 - 2 after the shift is a finite phase, not an overflow.
  Schedule parent = parent_fixture();
  Schedule child = make_schedule(4, "");
  push(child, home(20, 0, 0, 4, 1, kOpen - 8));
  append_child_schedule(parent, child);
  // Index 2 is the child's only record, appended after the parent's two: kOpen - 8 + 7 = kOpen -
  // 1.
  EXPECT_EQ(records(parent)[2].live_until, kOpen - 1);
}

}  // namespace
}  // namespace ipu_compiler

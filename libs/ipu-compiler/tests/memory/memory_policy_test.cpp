/*
 * Tests MemoryPolicy, which holds ordered lists of resident and transient SRAM regions and answers
 * per-tile byte queries over a schedule. Each region has a start, an exclusive end and a top_down
 * direction. The ipu21 factory builds the regions from three SRAM elements in the caller's
 * preference order. contiguous uses one span for both lists, and validate rejects empty lists or
 * inverted regions. The permanent, transient-peak and capacity queries count only the part of an
 * allocation inside the relevant regions.
 */
#include "ipu_compiler/memory/memory_policy.hpp"

#include <gtest/gtest.h>

#include "schedule_fixture.hpp"

namespace ipu_compiler {
namespace {

using memory_test::kOpen;
using memory_test::make_schedule;
using memory_test::policy_with;
using memory_test::push_alias;
using memory_test::push_home;
using memory_test::push_permanent;
using memory_test::push_staging;
using test_support::expect_memory_error;

using E = Ipu21SramElement;

// Compares field by field and in order, so the same regions listed in another order do not match.
bool same_regions(const std::vector<SramRegion>& actual, const std::vector<SramRegion>& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i].start != expected[i].start || actual[i].end != expected[i].end ||
        actual[i].top_down != expected[i].top_down) {
      return false;
    }
  }
  return true;
}

TEST(MemoryPolicyIpu21, BuildsRegionsInPreferenceOrderWithElementDirections) {
  const auto policy = MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                                          {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
  // For these bounds OrdinaryLow spans 0x58000..0x80000, Interleaved 0x80000..0x88000 and
  // OrdinaryHigh 0x88000 up to the limit. Every resident region runs top-down, while in the
  // transient list only OrdinaryLow does.
  EXPECT_TRUE(same_regions(policy.resident_regions,
                           {{0x88000, 0xE7BB0, true}, {0x58000, 0x80000, true}, {0x80000, 0x88000, true}}));
  EXPECT_TRUE(same_regions(policy.transient_regions,
                           {{0x58000, 0x80000, true}, {0x80000, 0x88000, false}, {0x88000, 0xE7BB0, false}}));
  EXPECT_FALSE(policy.placement_session.has_value());
  EXPECT_TRUE(policy.projected_resident_bytes.empty());
  // The three elements cover the span without gaps, so capacity is limit minus base, 0x8FBB0.
  EXPECT_EQ(policy.resident_capacity_bytes(), 0xE7BB0u - 0x58000u);
}

TEST(MemoryPolicyIpu21, AcceptsOnlyBoundsAndOrdersInRange) {
  const std::vector<E> all = {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh};
  struct Case {
    std::uint32_t base;
    std::uint32_t limit;
    std::vector<E> resident;
    std::vector<E> transient;
    bool accepted;
  };
  // The base must stay below 0x80000. The limit must lie above 0x88000 and be at most 0xE8000.
  // Orders must be non-empty and free of repeats, but may leave elements out.
  const Case cases[] = {
      {0x7FFFF, 0xE7BB0, all, all, true},
      {0x80000, 0xE7BB0, all, all, false},
      {0x58000, 0x88001, all, all, true},
      {0x58000, 0xE8000, all, all, true},
      {0x58000, 0x88000, all, all, false},
      {0x58000, 0xE8001, all, all, false},
      {0x58000, 0xE7BB0, {E::OrdinaryHigh}, {E::Interleaved}, true},
      {0x58000, 0xE7BB0, {}, all, false},
      {0x58000, 0xE7BB0, all, {}, false},
      {0x58000, 0xE7BB0, {E::OrdinaryLow, E::OrdinaryLow}, all, false},
      {0x58000, 0xE7BB0, all, {E::Interleaved, E::OrdinaryHigh, E::Interleaved}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << ".." << c.limit);
    auto build = [&] { return MemoryPolicy::ipu21(c.base, c.limit, c.resident, c.transient); };
    if (c.accepted) {
      EXPECT_NO_THROW(build().validate());
    } else {
      // Rejected cases throw from ipu21 itself, since build never calls validate.
      expect_memory_error(build, "SRAM allocation failed: invalid allocatable IPU21 SRAM bounds");
    }
  }
}

TEST(MemoryPolicyValidate, RejectsEmptyListsAndEmptyRegions) {
  const auto contiguous = MemoryPolicy::contiguous(0x88000, 0xE7BB0);
  // One span for both lists: resident top-down, transient not.
  EXPECT_TRUE(same_regions(contiguous.resident_regions, {{0x88000, 0xE7BB0, true}}));
  EXPECT_TRUE(same_regions(contiguous.transient_regions, {{0x88000, 0xE7BB0, false}}));
  EXPECT_NO_THROW(contiguous.validate());

  const MemoryPolicy invalid[] = {
      MemoryPolicy::contiguous(0x90000, 0x90000),  // built unchecked, rejected on validation
      policy_with({}, {{0x1000, 0x2000, false}}),
      policy_with({{0x1000, 0x2000, true}}, {}),
      policy_with({{0x1000, 0x2000, true}, {0x3000, 0x2000, true}}, {{0x1000, 0x2000, false}}),
  };
  for (const auto& policy : invalid)
    expect_memory_error([&] { policy.validate(); }, "SRAM allocation failed: invalid tile-memory policy");
}

TEST(MemoryPolicy, ResidentCapacityIsTheSizeOfTheRegionUnion) {
  // Overlaps count once, so 0x1000..0x4000 gives 0x3000. Adjacent regions of either direction give
  // 0x2000. Disjoint, unsorted regions add: 0x1000 + 0x800 = 0x1800.
  EXPECT_EQ(policy_with({{0x1000, 0x3000, true}, {0x2000, 0x4000, true}}, {}).resident_capacity_bytes(),
            0x3000u);
  EXPECT_EQ(policy_with({{0x1000, 0x2000, true}, {0x2000, 0x3000, false}}, {}).resident_capacity_bytes(),
            0x2000u);
  EXPECT_EQ(policy_with({{0x3000, 0x4000, true}, {0x1000, 0x1800, true}}, {}).resident_capacity_bytes(),
            0x1800u);
}

TEST(MemoryPolicy, ProjectedBytesAreSharedByCopies) {
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000).with_projected_resident_bytes({1, 2, 3});
  const MemoryPolicy copy = policy;
  EXPECT_EQ(
      std::vector<std::uint64_t>(copy.projected_resident_bytes.begin(), copy.projected_resident_bytes.end()),
      (std::vector<std::uint64_t>{1, 2, 3}));
  // The copy refers to the same byte list rather than to its own storage.
  EXPECT_TRUE(copy.projected_resident_bytes.shares_storage_with(policy.projected_resident_bytes));
}

TEST(PermanentBytes, CountsOnlyPermanentHomeBytesInsideResidentRegions) {
  // Three tiles and four phases. Each push appends one allocation, numbered as the trailing
  // comments show.
  auto schedule = make_schedule(3, 4);
  push_permanent(schedule, 0, 0x7FF80, 0x100);       // 0: half inside [0x58000, 0x80000)
  push_permanent(schedule, 1, 0x60000, 0x40);        // 1
  push_home(schedule, 1, 0x61000, 0x40, 1, kOpen);   // 2: not live from 0
  push_home(schedule, 1, 0x62000, 0x40, 0, 3);       // 3: closed
  push_alias(schedule, 1, 0x60000, 0x20, 0, kOpen);  // 4: alias
  push_permanent(schedule, 2, 0x90000, 0x40);        // 5: outside the regions
  push_permanent(schedule, 1, 0x60100, 0x8);         // 6
  const auto policy = policy_with({{0x58000, 0x80000, true}}, {{0x80000, 0x88000, false}});

  // Range 0..7 covers all allocations. Tile 0 gets the 0x80 bytes of allocation 0 below 0x80000,
  // tile 1 gets 0x40 + 0x8, and tile 2 gets nothing.
  EXPECT_EQ(policy.permanent_bytes_by_tile(schedule, 0, 7), (std::vector<std::uint64_t>{0x80, 0x48, 0}));
  // The range is half-open: 1..6 leaves out allocation 6, so tile 1 keeps only 0x40.
  EXPECT_EQ(policy.permanent_bytes_by_tile(schedule, 1, 6), (std::vector<std::uint64_t>{0, 0x40, 0}));
  // An empty range is valid and yields zero on every tile.
  EXPECT_EQ(policy.permanent_bytes_by_tile(schedule, 3, 3), (std::vector<std::uint64_t>{0, 0, 0}));
  // The end may not pass the allocation count, and the start may not exceed the end.
  expect_memory_error([&] { policy.permanent_bytes_by_tile(schedule, 0, 8); },
                      "SRAM allocation failed: invalid permanent-allocation range 0..8 for 7 allocations");
  expect_memory_error([&] { policy.permanent_bytes_by_tile(schedule, 5, 4); },
                      "SRAM allocation failed: invalid permanent-allocation range 5..4 for 7 allocations");
}

TEST(PermanentBytes, AllocationReachingTheTopOfTheAddressSpaceSaturates) {
  auto schedule = make_schedule(1);
  push_permanent(schedule, 0, 0xFFFFFF00, 0x200);
  const auto policy = policy_with({{0xFFFFF000, 0xFFFFFFFF, true}}, {{0, 0x10, false}});
  // The allocation's end, 0xFFFFFF00 + 0x200, passes 2^32. The count is still 0xFF: the bytes from
  // its start up to the region end 0xFFFFFFFF.
  EXPECT_EQ(policy.permanent_bytes_by_tile(schedule, 0, 1), (std::vector<std::uint64_t>{0xFF}));
}

TEST(PermanentBytes, AnAllocationOnATileOutsideTheScheduleStopsTheRun) {
  auto schedule = make_schedule(2, 4);
  push_permanent(schedule, 2, 0x60000, 0x40);
  push_home(schedule, 2, 0x80000, 0x40, 1, 3);
  const auto policy = policy_with({{0x58000, 0x80000, true}}, {{0x80000, 0x88000, false}});
  // An out-of-range tile ends the process rather than throwing, and each of the three per-tile
  // queries checks for it.
  EXPECT_DEATH((void)policy.permanent_bytes_by_tile(schedule, 0, 1),
               "tile 2 lies outside the schedule's 2 tiles");
  EXPECT_DEATH((void)policy.transient_peak_bytes_by_tile(schedule, 0, 4), "tile 2 lies outside");
  EXPECT_DEATH((void)policy.repeated_resident_slack_by_tile(schedule, 0, 1, {0, 0}), "tile 2 lies outside");
}

TEST(TransientPeak, TakesTheLargestSimultaneousBytesInTheWindow) {
  auto schedule = make_schedule(2, 10);
  const auto policy = policy_with({{0x58000, 0x80000, true}}, {{0x80000, 0x88000, false}});
  push_home(schedule, 0, 0x80000, 100, 2, 6);      // counts at 4 and 5
  push_home(schedule, 0, 0x80100, 50, 6, kOpen);   // counts at 6 and 7
  push_home(schedule, 1, 0x80000, 30, 0, 5);       // 30 at 4
  push_home(schedule, 1, 0x80100, 20, 4, 9);       // 50 at 4
  push_home(schedule, 1, 0x80200, 1000, 8, 9);     // after the window
  push_home(schedule, 1, 0x87FF0, 0x20, 7, 8);     // 0x10 inside, alone at 7
  push_permanent(schedule, 1, 0x81000, 5000);      // permanent: never transient
  push_alias(schedule, 1, 0x82000, 5000, 4, 8);    // aliases never count
  push_staging(schedule, 1, 0x83000, 5000, 4, 8);  // nor staging
  push_home(schedule, 1, 0x60000, 5000, 4, 8);     // outside the transient regions

  // The window 4..8 is half-open. Tile 0 peaks at 100 in phases 4 and 5. Tile 1 holds 30 + 20 = 50
  // at phase 4, more than the 20 + 0x10 it holds at phase 7.
  EXPECT_EQ(policy.transient_peak_bytes_by_tile(schedule, 4, 8), (std::vector<std::uint64_t>{100, 50}));
  // From phase 6, tile 0 has only the open 50-byte home, and tile 1 peaks at phase 7 with 20 + 16
  // = 36.
  EXPECT_EQ(policy.transient_peak_bytes_by_tile(schedule, 6, 8), (std::vector<std::uint64_t>{50, 20 + 0x10}));
  // At phase 8 tile 1 holds the 20-byte and 1000-byte homes together, while the open home keeps
  // tile 0 at 50.
  EXPECT_EQ(policy.transient_peak_bytes_by_tile(schedule, 8, 10), (std::vector<std::uint64_t>{50, 1020}));
}

TEST(TransientPeak, RejectsEmptyOrOutOfRangeWindows) {
  auto schedule = make_schedule(1, 8);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // A window must be non-empty and may not end past the phase count.
  expect_memory_error([&] { policy.transient_peak_bytes_by_tile(schedule, 4, 4); },
                      "SRAM allocation failed: invalid transient-profile phase range 4..4 for 8 phases");
  expect_memory_error([&] { policy.transient_peak_bytes_by_tile(schedule, 0, 9); },
                      "SRAM allocation failed: invalid transient-profile phase range 0..9 for 8 phases");
  // With no allocations, every tile's peak is zero.
  EXPECT_EQ(policy.transient_peak_bytes_by_tile(schedule, 0, 8), (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace ipu_compiler

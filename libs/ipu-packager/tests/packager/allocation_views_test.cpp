// The footprint, fixed and immovable views of the allocations: accessed
// extents past an allocation, merging, the default and policy arenas, and
// which allocations count as resident (open-ended, whatever their start).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_runtime/packager/allocation_views.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using packager_test::GraphBuilder;
using packager_test::kOpen;

ipu_compiler::MemoryPolicy policy() {
  ipu_compiler::MemoryPolicy p;
  p.resident_regions = {{0x88000, 0xe7bb0, true}};
  p.transient_regions = {{0x58000, 0x80000, false}};
  return p;
}

struct Views {
  TileRangeLists footprints, fixed, immovable;
};

Views views_of(const GraphBuilder& b, const RelocationMemoryConstraints& constraints = {}) {
  const std::size_t tiles = b.graph.schedule.tile_count;
  return {allocation_footprints_by_tile(b.graph, tiles, constraints),
          fixed_allocation_ranges_by_tile(b.graph, tiles, constraints),
          immovable_allocation_ranges_by_tile(b.graph, tiles, constraints)};
}

TEST(AllocationViews, FootprintsJoinTouchingAllocationsAndSkipAliases) {
  GraphBuilder b(2);
  b.home(1, 0, 0x60100, 0x100, 2, 4);
  b.home(2, 0, 0x60000, 0x100, 0, 2);
  b.alias(3, 1, 0, 0x70000, 0x100);  // an alias occupies nothing of its own
  b.home(4, 1, 0x90000, 0x10);
  const Views v = views_of(b);
  EXPECT_EQ(v.footprints, (TileRangeLists{{{0x60000, 0x60200}}, {{0x90000, 0x90010}}}));
  // Without a policy both transient homes of tile 0 can move; the resident
  // one of tile 1 stays.
  EXPECT_EQ(v.fixed, (TileRangeLists{{}, {{0x90000, 0x90010}}}));
  EXPECT_EQ(v.immovable, v.fixed);
}

TEST(AllocationViews, AccessedExtentWidensEveryView) {
  GraphBuilder b(1);
  b.home(1, 0, 0x80000, 0x100);  // resident, in no default arena
  RelocationMemoryConstraints constraints;
  constraints.accessed_extent[0] = 0x120;
  const Views v = views_of(b, constraints);
  const TileRangeLists widened = {{{0x80000, 0x80120}}};
  EXPECT_EQ(v.footprints, widened);
  EXPECT_EQ(v.fixed, widened);
  EXPECT_EQ(v.immovable, widened);
}

TEST(AllocationViews, TransientAllocationsMoveOnlyInsideATransientArena) {
  GraphBuilder b(1);
  b.home(1, 0, 0x80000, 0x100, 1, 3);  // interleaved element: in neither default arena
  b.home(2, 0, 0x60000, 0x100, 1, 3);
  b.home(3, 0, 0x7ff80, 0x100, 1, 3);      // crosses the arena's end
  b.home(4, 0, 0x60000, 0x100, 3, kOpen);  // open-ended from phase 3: resident here
  const Views v = views_of(b);
  const TileRangeLists expected = {{{0x80000, 0x80100}, {0x7ff80, 0x80080}, {0x60000, 0x60100}}};
  EXPECT_EQ(v.fixed, expected) << "store order, not merged";
  EXPECT_EQ(v.immovable, expected);
}

TEST(AllocationViews, ResidentHomesInsideResidentArenasAreFixedButNotImmovable) {
  GraphBuilder b(1);
  b.graph.memory_policy = policy();
  b.home(1, 0, 0x90000, 0x100);                  // resident Home in the resident arena
  b.home(2, 0, 0x60000, 0x100, 2, kOpen);        // open-ended Home outside it
  b.staging(3, 0, 0x90200, 0x100, 1, 1, kOpen);  // resident staging
  b.staging(4, 0, 0x58000, 0x100, 1, 1, 2);      // transient staging in the transient arena
  b.home(5, 0, 0x88000, 0x100, 1, 3);            // transient outside the transient arena
  const Views v = views_of(b);
  EXPECT_EQ(
      v.fixed,
      (TileRangeLists{{{0x90000, 0x90100}, {0x60000, 0x60100}, {0x90200, 0x90300}, {0x88000, 0x88100}}}));
  EXPECT_EQ(v.immovable, (TileRangeLists{{{0x60000, 0x60100}, {0x90200, 0x90300}, {0x88000, 0x88100}}}));
}

TEST(AllocationViews, EndsPastTheAddressSpaceAreErrors) {
  GraphBuilder b(1);
  b.home(1, 0, 0xffffff00, 0x100);
  RelocationMemoryConstraints constraints;
  constraints.accessed_extent[0] = 0x120;
  EXPECT_EQ(error_text<RuntimeError>([&] { allocation_footprints_by_tile(b.graph, 1, constraints); }),
            "allocation address overflow");
  EXPECT_EQ(error_text<RuntimeError>([&] { fixed_allocation_ranges_by_tile(b.graph, 1, constraints); }),
            "fixed allocation address overflow");
  EXPECT_EQ(error_text<RuntimeError>([&] { immovable_allocation_ranges_by_tile(b.graph, 1, constraints); }),
            "immovable allocation address overflow");
}

}  // namespace
}  // namespace ipu_runtime

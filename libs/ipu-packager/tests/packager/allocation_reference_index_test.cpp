// Owner selection of the allocation reference index and the address plan:
// smallest and latest owners, ambiguous owners, boundary owners by lifetime,
// alias chains, unowned aliases, cycles and the moved ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_runtime/packager/allocation_address_plan.hpp"
#include "ipu_runtime/packager/allocation_reference_index.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::TensorId;
using packager_test::error_text;
using packager_test::GraphBuilder;
using packager_test::kOpen;

using Owner = std::optional<AllocationOwner>;

// Builds the index from the schedule's allocation records and tile count, after a test has added
// its homes and aliases.
AllocationReferenceIndex index_of(const GraphBuilder& b) {
  return AllocationReferenceIndex(b.graph.schedule.allocations.records(), b.graph.schedule.tile_count);
}

TEST(AllocationReferenceIndex, SelectsTheSmallestThenLatestStartingCandidate) {
  GraphBuilder b(2);
  const std::size_t big = b.home(1, 0, 0x60000, 0x200);
  const std::size_t small = b.home(1, 0, 0x60100, 0x100, 0, 4);
  const std::size_t later = b.home(1, 0, 0x60100, 0x100, 2, 6);
  const AllocationReferenceIndex index = index_of(b);
  // An empty candidate list gives no owner.
  EXPECT_EQ(index.select_owner({}, 0x60100), Owner{});
  // The owner pairs the allocation index with the offset inside it: 0x60180 - 0x60000 = 0x180.
  EXPECT_EQ(index.select_owner({big}, 0x60180), (Owner{{big, 0x180}}));
  // The 0x100-byte small wins over the 0x200-byte big, giving offset 0x60180 - 0x60100 = 0x80.
  EXPECT_EQ(index.select_owner({big, small}, 0x60180), (Owner{{small, 0x80}}));
  // small and later are the same size, so the later start, phase 2, wins.
  EXPECT_EQ(index.select_owner({big, small, later}, 0x60180), (Owner{{later, 0x80}}));
}

TEST(AllocationReferenceIndex, EqualSizeAndLifetimeElsewhereIsAmbiguous) {
  GraphBuilder b(1);
  b.home(1, 0, 0x60000, 0x100, 1, 5);
  b.home(1, 0, 0x60000 + 0x80, 0x100, 1, 5);
  b.home(1, 0, 0x60000, 0x100, 1, 5);  // the same place twice is not ambiguous
  const AllocationReferenceIndex index = index_of(b);
  // Allocations 0 and 1 have the same size and lifetime, and 0x600a0 lies in both at different
  // places, so there is no single owner.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              index.select_owner({0, 1}, 0x600a0);
            }),
            "address 0x600a0 has ambiguous allocation ownership");
  // Allocations 0 and 2 coincide exactly, so allocation 0 is picked.
  EXPECT_EQ(index.select_owner({0, 2}, 0x60010), (Owner{{0, 0x10}}));
  // All three homes of tensor 1 contain 0x600a0..0x600b0 with the queried lifetime, so the span is
  // ambiguous too.
  EXPECT_EQ(error_text<RuntimeError>([&] { index.tensor_span(TensorId{1}, 0, 0x600a0, 0x10, 1, 5); }),
            "address 0x600a0 has ambiguous allocation ownership");
  // Only the allocations at 0x60000 contain this span: not ambiguous.
  EXPECT_EQ(index.tensor_span(TensorId{1}, 0, 0x60010, 0x10, 1, 5), (Owner{{0, 0x10}}));
}

TEST(AllocationReferenceIndex, TensorSpanNeedsContainmentAndCoveringLifetime) {
  GraphBuilder b(2);
  const std::size_t whole = b.home(3, 1, 0x70000, 0x100, 0, 10);
  b.home(3, 1, 0x70000, 0x40, 4, 6);      // too short-lived for 2..8
  b.home(4, 1, 0x70000, 0x10, 0, kOpen);  // another tensor
  const AllocationReferenceIndex index = index_of(b);
  // Lifetime 2..8 is covered only by whole; for 4..6 the smaller allocation 1 is chosen instead.
  EXPECT_EQ(index.tensor_span(TensorId{3}, 1, 0x70010, 0x10, 2, 8), (Owner{{whole, 0x10}}));
  EXPECT_EQ(index.tensor_span(TensorId{3}, 1, 0x70010, 0x10, 4, 6), (Owner{{1, 0x10}}));
  // 0x700f8 + 0x10 passes whole's end at 0x70100, so no allocation contains the span.
  EXPECT_EQ(index.tensor_span(TensorId{3}, 1, 0x700f8, 0x10, 2, 8), Owner{});
  // Tile 0 holds no allocation of tensor 3.
  EXPECT_EQ(index.tensor_span(TensorId{3}, 0, 0x70010, 0x10, 2, 8), Owner{});
  // 0xfffffff0 + 0x10 reaches 2^32 and is reported as overflow, not as no owner.
  EXPECT_EQ(error_text<RuntimeError>([&] { index.tensor_span(TensorId{3}, 1, 0xfffffff0, 0x10, 0, 1); }),
            "allocation reference span overflow");
}

TEST(AllocationReferenceIndex, BoundaryOwnerIsTheEarliestOrLatestLivingHome) {
  GraphBuilder b(2);
  // A long home that starts well below the query, with shorter ones between.
  const std::size_t early = b.home(1, 0, 0x60000, 0x1000, 0, 3);
  b.home(2, 0, 0x60200, 0x10, 0, kOpen);
  const std::size_t late = b.home(3, 0, 0x60400, 0x400, 3, kOpen);
  b.alias(9, 3, 0, 0x60400, 0x10, 3, kOpen);  // aliases never own a boundary
  const AllocationReferenceIndex index = index_of(b);
  // With false the earliest living home containing the span is chosen: early, at offset 0x60400 -
  // 0x60000 = 0x400; the tensor 2 home does not contain 0x60400.
  EXPECT_EQ(index.boundary(0, 0x60400, 0x20, false), (Owner{{early, 0x400}}));
  // With true the latest is chosen: late, starting exactly at the span.
  EXPECT_EQ(index.boundary(0, 0x60400, 0x20, true), (Owner{{late, 0}}));
  // 0x60ff0 + 0x20 passes early's end at 0x61000, and no other home contains it.
  EXPECT_EQ(index.boundary(0, 0x60ff0, 0x20, false), Owner{});
  EXPECT_EQ(index.boundary(1, 0x60400, 0x20, false), Owner{});
  // Tile 2 is past the index's two tiles and is an error, unlike the empty tile 1.
  EXPECT_EQ(error_text<RuntimeError>([&] { index.boundary(2, 0x60400, 0x20, false); }),
            "graph boundary tile is outside the allocation index");
  EXPECT_EQ(error_text<RuntimeError>([&] { index.boundary(0, 0xffffffff, 1, false); }),
            "graph boundary span overflow");
}

TEST(AllocationAddressPlan, AliasChainsFollowTheirOwnersAndUnownedAliasesStay) {
  GraphBuilder b(2);
  const std::size_t home = b.home(1, 0, 0x60000, 0x100);
  const std::size_t alias = b.alias(2, 1, 0, 0x60040, 0x40);           // view of tensor 1
  const std::size_t alias_of_alias = b.alias(3, 2, 0, 0x60050, 0x10);  // view of the view
  const std::size_t unowned = b.alias(4, 7, 0, 0x60080, 0x10);         // tensor 7 has no storage
  const std::size_t staying = b.home(5, 1, 0x60000, 0x80);
  const AllocationReferenceIndex index = index_of(b);
  // staying is moved to the address it already has, so it adds no moved range.
  const std::vector<AllocationMove> moves = {{home, 0x90000}, {staying, 0x60000}};
  const AllocationAddressPlan plan(b.graph, moves, index);
  EXPECT_EQ(plan.final_addresses()[home], 0x90000u);
  // An alias keeps its offset from its owner: 0x60040 - 0x60000 = 0x40, so 0x90000 + 0x40; the
  // alias of the alias follows it at offset 0x10.
  EXPECT_EQ(plan.final_addresses()[alias], 0x90040u);
  EXPECT_EQ(plan.final_addresses()[alias_of_alias], 0x90050u);
  EXPECT_EQ(plan.final_addresses()[unowned], 0x60080u);
  EXPECT_EQ(plan.final_addresses()[staying], 0x60000u);
  // Only the moved non-alias storage, by its bytes.
  EXPECT_EQ(plan.moved_ranges(), (std::vector<AddressRanges>{{{0x60000, 0x60100}}, {}}));
}

TEST(AllocationAddressPlan, AliasCyclesAndOverflowsAreErrors) {
  {
    GraphBuilder b(1);
    b.alias(1, 2, 0, 0x60000, 0x10);
    b.alias(2, 1, 0, 0x60000, 0x10);
    const AllocationReferenceIndex index = index_of(b);
    EXPECT_EQ(error_text<RuntimeError>([&] { AllocationAddressPlan(b.graph, {}, index); }),
              "allocation alias ownership contains a cycle");
  }
  {
    GraphBuilder b(1);
    b.alias(1, 1, 0, 0x60000, 0x10);  // its own source
    const AllocationReferenceIndex index = index_of(b);
    EXPECT_EQ(error_text<RuntimeError>([&] { AllocationAddressPlan(b.graph, {}, index); }),
              "allocation alias ownership contains a cycle");
  }
  {
    GraphBuilder b(1);
    const std::size_t home = b.home(1, 0, 0x60000, 0x100);
    b.alias(2, 1, 0, 0x600f0, 0x10);
    const AllocationReferenceIndex index = index_of(b);
    // The alias sits 0xf0 into home, so moving home to 0xffffff80 would put it at 0x100000070,
    // past 2^32.
    const std::vector<AllocationMove> moves = {{home, 0xffffff80}};
    EXPECT_EQ(error_text<RuntimeError>([&] { AllocationAddressPlan(b.graph, moves, index); }),
              "allocation alias address overflow");
  }
  {
    GraphBuilder b(1);
    // The alias span itself, 0xfffffff0 + 0x20, passes 2^32 before any move.
    b.alias(2, 1, 0, 0xfffffff0, 0x20);
    const AllocationReferenceIndex index = index_of(b);
    EXPECT_EQ(error_text<RuntimeError>([&] { AllocationAddressPlan(b.graph, {}, index); }),
              "allocation reference span overflow");
  }
}

TEST(AllocationAddressPlan, MovedOverlapMeetsMergedOldExtents) {
  GraphBuilder b(2);
  const std::size_t a = b.home(1, 0, 0x60000, 0x100, 0, 2);
  const std::size_t c = b.home(2, 0, 0x60100, 0x100, 2, 4);
  const std::size_t d = b.staging(3, 0, 0x70000, 0x40, 1, 1, 2);
  const AllocationReferenceIndex index = index_of(b);
  const std::vector<AllocationMove> moves = {{a, 0x80000}, {c, 0x80100}, {d, 0x90000}};
  const AllocationAddressPlan plan(b.graph, moves, index);
  // Tile 0's moved ranges are the old extents merged: a and c touch at 0x60100 and join into one
  // range, and the staging extent stays separate.
  EXPECT_EQ(plan.moved_ranges()[0], (AddressRanges{{0x60000, 0x60200}, {0x70000, 0x70040}}));
  struct Case {
    std::uint32_t address, length;
    bool overlaps;
  };
  for (const Case& c : std::vector<Case>{{0x5ff00, 0x100, false},
                                         {0x5ff00, 0x101, true},
                                         {0x601f0, 0x20, true},
                                         {0x60200, 0x10, false},
                                         {0x6ff00, 0x1000, true},
                                         {0x70040, 0, false}}) {
    // Ranges are half-open: 0x5ff00 + 0x100 ends exactly at 0x60000 without overlap, one byte more
    // overlaps, and a zero length at an end overlaps nothing.
    EXPECT_EQ(plan.moved_overlap(0, c.address, c.length), c.overlaps) << std::hex << c.address;
  }
  // Tile 1 has no moved ranges.
  EXPECT_FALSE(plan.moved_overlap(1, 0x60000, 0x100));
  EXPECT_EQ(error_text<RuntimeError>([&] { plan.moved_overlap(2, 0, 1); }),
            "graph address tile is outside the allocation plan");
  EXPECT_EQ(error_text<RuntimeError>([&] { plan.moved_overlap(0, 0xfffffffc, 8); }),
            "graph address span overflow");
}

}  // namespace
}  // namespace ipu_runtime

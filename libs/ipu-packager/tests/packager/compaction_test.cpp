// Allocation compaction on small synthetic graphs of the full C600 topology:
// reservations, the keep rule, both search directions, window
// defragmentation, alternate strategies, the aggregate failure and the
// rewriting of graph addresses.
#include "ipu_runtime/packager/compaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/topology.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::MemoryPolicy;
using ipu_compiler::ResolvedKernelMemoryConstraints;
using ipu_compiler::ResolvedMemoryOperand;
using ipu_compiler::SramRegion;
using packager_test::c600;
using packager_test::error_text;
using packager_test::GraphBuilder;

// Drives compact_allocations_around over graphs built with GraphBuilder on the full C600 tile
// count. The Compaction fixture holds one reservation list per tile and the kernel constraints,
// and run() returns the number of allocations whose address changed; tests then read new addresses
// back from the records. Failures are compared as exact RuntimeError text, and some tests copy the
// graph first to show that a failed or empty run leaves records and initial buffers as they were.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// An operand owned by the allocation at index `allocation`; fixed() below builds one with no
// owner.
ResolvedMemoryOperand owned(std::size_t allocation, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t bytes) {
  return {allocation, tile, address, bytes};
}
ResolvedMemoryOperand fixed(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return {std::nullopt, tile, address, bytes};
}

MemoryPolicy policy(std::vector<SramRegion> resident, std::vector<SramRegion> transient) {
  MemoryPolicy out;
  out.resident_regions = std::move(resident);
  out.transient_regions = std::move(transient);
  return out;
}

// A default fixture is ready to run: kTiles empty reservation lists and no constraints. The label
// passed by run() reappears in every failure message, as the aggregate test shows.
struct Compaction {
  GraphBuilder b{kTiles};
  std::vector<AddressRanges> reservations = std::vector<AddressRanges>(kTiles);
  ResolvedKernelMemoryConstraints constraints;

  // allow_resident lets resident allocations move as well; the Fragmented tests show window
  // defragmentation when it is true and an alternate strategy instead when it is false.
  std::uint64_t run(bool allow_resident = false) {
    return compact_allocations_around(b.graph, c600(), reservations, constraints, "test placement",
                                      allow_resident);
  }
  std::uint32_t address(std::size_t i) const { return b.record(i).address; }
};

TEST(Compaction, NoCandidatesGiveZeroWithoutEvents) {
  Compaction c;
  c.b.home(1, 0, 0x90000, 0x100);            // resident, no resident arenas
  c.b.home(2, 1, 0x80000, 0x100, 0, 4);      // transient in the interleaved element
  c.reservations[0] = {{0x58000, 0x60000}};  // overlaps nothing movable
  const ExecutableGraph before = c.b.graph;
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(c.run(true), 0u);
  // An empty run also logs nothing.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(c.b.graph.schedule.allocations.records(), before.schedule.allocations.records());
}

TEST(Compaction, MovesTransientsOutOfReservationsAndRewritesTheirReferences) {
  Compaction c;
  const std::size_t reserved = c.b.home(9, 0, 0x60000, 0x100, 0, 2);
  const std::size_t pinned = c.b.home(8, 0, 0x61000, 0x40);  // resident: stays inside the reservation
  const std::size_t free_elsewhere = c.b.home(7, 2, 0x70000, 0x40, 0, 2);
  c.b.initial_buffer(0, 0x60010, 4);
  c.reservations[0] = {{0x58000, 0x61000}};
  // The moved allocations are reserved and free_elsewhere; pinned is resident, and allow_resident
  // is false here, so it keeps its place.
  EXPECT_EQ(c.run(), 2u);
  // Bottom-up from the reservation's end, around the pinned resident.
  EXPECT_EQ(c.address(reserved), 0x61040u);
  EXPECT_EQ(c.address(pinned), 0x61000u);
  // An unconstrained allocation is re-placed even where its old place would do.
  EXPECT_EQ(c.address(free_elsewhere), 0x58000u);
  // The buffer sat 0x10 into the moved allocation (0x60010 - 0x60000) and keeps that offset from
  // the new base: 0x61040 + 0x10 = 0x61050.
  EXPECT_EQ(c.b.graph.initial_buffers[0].address, 0x61050u);
}

TEST(Compaction, ConstrainedAllocationKeepsAFreeAddressUnlessItIsForbidden) {
  struct Case {
    std::uint32_t constrained_at;
    std::uint32_t expected;
    std::uint64_t moved;
  };
  // The constrained span must not share an element with 0x60000..0x60020.
  for (const Case& k : {Case{0x70000, 0x70000, 1}, Case{0x61000, 0x58000, 2}}) {
    Compaction c;
    const std::size_t constrained = c.b.home(5, 0, k.constrained_at, 0x100, 0, 2);
    const std::size_t plain = c.b.home(6, 0, 0x72000, 0x100, 0, 2);
    // The separation pairs the ownerless 0x20 bytes at 0x60000 with the first 0x20 bytes of the
    // constrained allocation.
    c.constraints.separations = {{fixed(0, 0x60000, 0x20), owned(constrained, 0, k.constrained_at, 0x20)}};
    // At 0x70000 the two spans lie in different 16 KiB elements, so the constrained allocation
    // keeps its address and only plain moves (1). At 0x61000 both spans fall in 0x60000..0x64000,
    // so the constrained allocation is re-placed to 0x58000 as well (2).
    EXPECT_EQ(c.run(), k.moved);
    EXPECT_EQ(c.address(constrained), k.expected);
    // plain lands right after constrained when constrained takes 0x58000, and at the arena base
    // otherwise.
    EXPECT_EQ(c.address(plain), k.expected == 0x58000 ? 0x58100u : 0x58000u);
  }
}

TEST(Compaction, TopDownArenaPlacesAsHighAsPossible) {
  for (const auto& [reservation, expected] :
       std::vector<std::pair<AddressRanges, std::uint32_t>>{{{}, 0x7fee0}, {{{0x7ff80, 0x80000}}, 0x7fe60}}) {
    Compaction c;
    // Both arenas are top-down; the transient one ends at 0x80000.
    c.b.graph.memory_policy = policy({{0x90000, 0xa0000, true}}, {{0x58000, 0x80000, true}});
    const std::size_t i = c.b.home(3, 4, 0x60000, 0x120, 1, 3);
    c.reservations[4] = reservation;
    EXPECT_EQ(c.run(), 1u);
    // The highest start is the arena end minus 0x120: 0x80000 - 0x120 = 0x7fee0, or 0x7ff80 -
    // 0x120 = 0x7fe60 below the reservation.
    EXPECT_EQ(c.address(i), expected);
  }
}

TEST(Compaction, EveryStrategyFailingListsEightLinesInTableOrder) {
  Compaction c;
  c.b.home(9, 5, 0x60000, 0x100, 1, 3);
  c.b.initial_buffer(5, 0x60000, 4);
  // The two reservations cover 0x28000 + 0x5fbb0 = 555952 bytes, the whole capacity named in the
  // message, which leaves 0 bytes free.
  c.reservations[5] = {{0x58000, 0x80000}, {0x88000, 0xe7bb0}};
  const ExecutableGraph before = c.b.graph;
  const std::string text = error_text<RuntimeError>([&] { c.run(); });
  const std::string line =
      ": cannot compact tensor 9 on tile 5 for test placement: no arena can hold a 256-byte SRAM allocation "
      "with "
      "a 256-byte static access span at lifetime 1..3 (old=0x60000..0x60100, old_fits_arena=true, "
      "old_storage_conflict=Some((360448, 524288)), old_storage_blockers=[], old_forbidden=Some((360193, "
      "524288)), "
      "relations=0, priority=0, forbidden_start_ranges=2, forbidden_start_bytes=555952, "
      "permanent_layout=[(360448, 524288), (557056, 949168)], 555952 bytes capacity, 0 bytes free, 0-byte "
      "largest aligned gap)";
  std::string expected = "all 8 offline SRAM coloring strategies failed:";
  for (const char* name :
       {"ResidentLifetimeFirst", "TransientSizeFirst", "ResidentSizeFirst", "GlobalSizeFirst",
        "GlobalBestFit", "TransientLifetimeFirst", "TransientBestFit", "ResidentBestFit"}) {
    // Each of the eight strategies, in table order, fails with the same line prefixed by its name.
    expected += std::string("\n") + name + line;
  }
  EXPECT_EQ(text, expected);
  // Records and initial buffers match the copy, so the aggregate failure changes nothing.
  EXPECT_EQ(c.b.graph.schedule.allocations.records(), before.schedule.allocations.records());
  EXPECT_EQ(c.b.graph.initial_buffers, before.initial_buffers);
}

// Arena 0x58000..0x58300. In live_from order, A (0..2) and B (1..9) leave
// only two 0x100 gaps for D (0x200 bytes, 3..9).
struct Fragmented : Compaction {
  std::size_t a, bb, d;
  Fragmented() {
    b.graph.memory_policy = policy({{0x90000, 0xa0000, true}}, {{0x58000, 0x58300, false}});
    a = b.home(1, 0, 0x58200, 0x100, 0, 2);
    bb = b.home(2, 0, 0x58100, 0x100, 1, 9);
    d = b.home(3, 0, 0x58000, 0x200, 3, 9);
  }
};

TEST(Compaction, WindowDefragmentationEvictsTheCheapestBlocker) {
  Fragmented f;
  ipu_common::log::ScopedCapture capture;
  // A moves from 0x58200 to 0x58000 and B from 0x58100 to 0x58200, while D keeps 0x58000, so the
  // count is 2.
  EXPECT_EQ(f.run(true), 2u);
  EXPECT_EQ(f.address(f.a), 0x58000u);
  EXPECT_EQ(f.address(f.d), 0x58000u);
  EXPECT_EQ(f.address(f.bb), 0x58200u);
  const auto events = capture.find("defragmented tile allocation window");
  ASSERT_EQ(events.size(), 1u);
  // The event names D (tensor 3) at its address and one evicted blocker of 0x100 bytes.
  EXPECT_EQ(std::get<std::string>(*events[0].field("address")), "0x58000");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tensor")), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("evicted")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("evicted_bytes")), 0x100u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("protected")), 1u);
  // Defragmentation lets the first strategy succeed, so no alternate strategy is logged.
  EXPECT_TRUE(capture.find("selected alternate offline SRAM coloring").empty());
}

TEST(Compaction, WithoutResidentRelocationALaterStrategyPlacesTheTile) {
  Fragmented f;
  ipu_common::log::ScopedCapture capture;
  // The same final layout is reached by the second table strategy. TransientSizeFirst places D
  // (0x200) first at 0x58000; A, dead before 3, shares that base; B, live 1..9, goes above D at
  // 0x58200. The count is again 2.
  EXPECT_EQ(f.run(false), 2u);
  EXPECT_EQ(f.address(f.d), 0x58000u);
  EXPECT_EQ(f.address(f.a), 0x58000u);
  EXPECT_EQ(f.address(f.bb), 0x58200u);
  EXPECT_TRUE(capture.find("defragmented tile allocation window").empty());
  const auto events = capture.find("selected alternate offline SRAM coloring");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*events[0].field("strategy")), "TransientSizeFirst");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("failed_strategies")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tile")), 0u);
}

// A pinned allocation never moves, so it needs no arena of its class even
// when it carries self separations.
TEST(Compaction, PinnedSelfSeparatedAllocationsNeedNoArena) {
  {  // Resident moves allowed, but no memory policy: no resident arenas.
    Compaction c;
    const std::size_t i = c.b.home(4, 0, 0x90000, 0x10000);
    // Both ends of the separation belong to the same allocation.
    c.constraints.separations = {{owned(i, 0, 0x90000, 0x100), owned(i, 0, 0x98000, 0x100)}};
    EXPECT_EQ(c.run(true), 0u);
  }
  {  // Interleaved-required transient outside the default transient arenas.
    Compaction c;
    const std::size_t i = c.b.home(4, 0, 0x80000, 0x10000, 0, 3);
    c.constraints.classes = {owned(i, 0, 0x80000, 0x100)};
    c.constraints.separations = {{owned(i, 0, 0x80000, 0x100), owned(i, 0, 0x88000, 0x100)}};
    EXPECT_EQ(c.run(true), 0u);
    // The allocation stays in place and raises no arena error, unlike the candidate in the last
    // test.
    EXPECT_EQ(c.address(i), 0x80000u);
  }
}

TEST(Compaction, ZeroByteAllocationOccupiesNothing) {
  Compaction c;
  const std::size_t empty = c.b.home(1, 0, 0x60000, 0, 0, 2);
  const std::size_t sized = c.b.home(2, 0, 0x62000, 0x40, 0, 2);
  c.reservations[0] = {{0x58000, 0x60000}};
  EXPECT_EQ(c.run(), 2u);
  // 0x60000 is the first start past the reservation, whose end is exclusive.
  EXPECT_EQ(c.address(sized), 0x60000u);
  // The zero-byte allocation covers no bytes, so it may take the arena base inside the
  // reservation.
  EXPECT_EQ(c.address(empty), 0x58000u);
}

TEST(Compaction, RejectsAReservationListPerTileMismatch) {
  Compaction c;
  // The list is now one short of kTiles.
  c.reservations.pop_back();
  EXPECT_EQ(error_text<RuntimeError>([&] { c.run(); }), "invalid transient repacking reservations");
}

TEST(Compaction, ACandidateWithoutArenaFailsTheWholeOperationUntouched) {
  Compaction c;
  // The only transient arena lies above the data window.
  c.b.graph.memory_policy = policy({{0x90000, 0xa0000, true}}, {{0xe7bb0, 0xe8000, false}});
  c.b.home(4, 6, 0xe7c00, 0x100, 0, 3);
  const ExecutableGraph before = c.b.graph;
  EXPECT_EQ(error_text<RuntimeError>([&] { c.run(); }),
            "memory policy has no compatible relocation arena for tensor 4 on tile 6");
  // The error is raised before any record changes.
  EXPECT_EQ(c.b.graph.schedule.allocations.records(), before.schedule.allocations.records());
}

}  // namespace
}  // namespace ipu_runtime

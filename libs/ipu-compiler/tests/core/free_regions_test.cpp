// Free-region search: arena walks in both directions, allocation over arena
// lists and the record-based search.
#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler {
namespace {

// Tests the free-region search over SRAM. find_unoccupied_address searches sorted, merged occupied
// intervals for an aligned gap within an arena: top-down it takes the highest gap, bottom-up the
// lowest. normalize_occupied_intervals puts a list in that form, and the allocate functions search
// the list and insert the chosen interval into it. find_free_region builds occupancy from the
// records of one tile that meet a phase window. Failures raise Memory errors whose text is
// compared exactly; this helper returns that text.
std::string memory_error_text(const std::function<void()>& call) {
  return test_support::error_text_of_kind(CompileError::Kind::Memory, call);
}

struct SearchCase {
  const char* name;
  OccupiedIntervals occupied;
  std::uint32_t bytes;
  SramArena arena;
  std::optional<std::uint32_t> expected;
};

TEST(FindUnoccupiedAddressTest, Cases) {
  // Arena fields are start, end, alignment and direction, where true means top-down. In "unaligned
  // arena end", the highest 16-aligned start with start + 8 <= 0x1FFC is 0x1FF0. In the last case,
  // the free space begins at 0xFFFFFFF1, and aligning that up to 16 passes 2^32, so nothing is
  // found.
  const SearchCase cases[] = {
      {"empty top-down", {}, 0x100, {0x1000, 0x2000, 8, true}, 0x1F00},
      {"empty bottom-up", {}, 0x100, {0x1000, 0x2000, 8, false}, 0x1000},
      {"top interval top-down", {{0x1F80, 0x2000}}, 0x100, {0x1000, 0x2000, 8, true}, 0x1E80},
      {"top interval bottom-up", {{0x1F80, 0x2000}}, 0x100, {0x1000, 0x2000, 8, false}, 0x1000},
      {"bottom-up aligns past a small interval", {{0x1000, 0x1004}}, 8, {0x1000, 0x2000, 8, false}, 0x1008},
      {"unaligned arena end", {}, 8, {0x1000, 0x1FFC, 16, true}, 0x1FF0},
      {"clipped interval top-down", {{0x1800, 0x3000}}, 0x800, {0x1000, 0x2000, 8, true}, 0x1000},
      {"clipped interval bottom-up", {{0x1800, 0x3000}}, 0x100, {0x1000, 0x2000, 8, false}, 0x1000},
      {"clipped interval leaves too little",
       {{0x1800, 0x3000}},
       0x801,
       {0x1000, 0x2000, 8, true},
       std::nullopt},
      {"interval below the arena ignored", {{0x0, 0x1000}}, 0x1000, {0x1000, 0x2000, 8, false}, 0x1000},
      {"top-down prefers the highest gap",
       {{0x1100, 0x1200}, {0x1F00, 0x2000}},
       0x100,
       {0x1000, 0x2000, 8, true},
       0x1E00},
      {"top-down skips a small top gap",
       {{0x1100, 0x1200}, {0x1E80, 0x1F80}},
       0x100,
       {0x1000, 0x2000, 8, true},
       0x1D80},
      {"bottom-up skips a small low gap", {{0x1080, 0x1800}}, 0x100, {0x1000, 0x2000, 8, false}, 0x1800},
      {"exact fit", {{0x1000, 0x1100}, {0x1200, 0x2000}}, 0x100, {0x1000, 0x2000, 8, true}, 0x1100},
      {"full arena", {{0x1000, 0x2000}}, 8, {0x1000, 0x2000, 8, true}, std::nullopt},
      {"larger than the arena", {}, 0x1001, {0x1000, 0x2000, 8, false}, std::nullopt},
      {"bottom-up near the top of the address space",
       {},
       0x10,
       {0xFFFFFFE0, 0xFFFFFFFF, 16, false},
       0xFFFFFFE0},
      {"bottom-up align-up past 2^32",
       {{0xFFFFFFE0, 0xFFFFFFF1}},
       1,
       {0xFFFFFFE0, 0xFFFFFFFF, 16, false},
       std::nullopt},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OccupiedIntervals before = c.occupied;
    // No result is expected when the request is larger than the arena, or when no aligned gap is
    // big enough.
    EXPECT_EQ(find_unoccupied_address(c.occupied, c.bytes, c.arena), c.expected);
  }
}

TEST(NormalizeOccupiedIntervalsTest, SortsAndMergesTouchingAndOverlapping) {
  OccupiedIntervals touching{{0x100, 0x200}, {0x200, 0x300}};
  normalize_occupied_intervals(touching);
  EXPECT_EQ(touching, (OccupiedIntervals{{0x100, 0x300}}));

  OccupiedIntervals unsorted{{0x300, 0x400}, {0x100, 0x200}};
  normalize_occupied_intervals(unsorted);
  EXPECT_EQ(unsorted, (OccupiedIntervals{{0x100, 0x200}, {0x300, 0x400}}));

  OccupiedIntervals nested{{0x100, 0x500}, {0x200, 0x300}, {0x480, 0x600}, {0x601, 0x700}};
  normalize_occupied_intervals(nested);
  // [0x480,0x600) overlaps [0x100,0x500) and extends it to 0x600; the one-byte gap before 0x601
  // keeps the last interval separate.
  EXPECT_EQ(nested, (OccupiedIntervals{{0x100, 0x600}, {0x601, 0x700}}));

  // A long reversed list takes the other sort path and gives the same result.
  OccupiedIntervals many;
  // 40 descending intervals of 0x10 bytes each, 0x20 apart.
  for (std::uint32_t i = 40; i-- > 0;) many.push_back({i * 0x20, i * 0x20 + 0x10});
  // [0,0x18) overlaps the lowest interval [0,0x10), so 41 entries merge into 40.
  many.push_back({0x0, 0x18});
  normalize_occupied_intervals(many);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many.front(), (SramInterval{0x0, 0x18}));
  // Strictly increasing ends and starts mean no two results touch.
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_LT(many[i - 1].end, many[i].start);
}

TEST(AllocateFromOccupiedTest, InsertsAndKeepsTheListNormalised) {
  OccupiedIntervals list{{0x1F80, 0x2000}, {0x1000, 0x1040}};
  const SramArena down{0x1000, 0x2000, 8, true};
  // Top-down, 0x80 bytes go directly below 0x1F80 at 0x1F00, and the new interval merges with
  // [0x1F80,0x2000).
  EXPECT_EQ(allocate_from_occupied(list, 0x80, down), 0x1F00u);
  EXPECT_EQ(list, (OccupiedIntervals{{0x1000, 0x1040}, {0x1F00, 0x2000}}));
  const SramArena up{0x1000, 0x2000, 8, false};
  // Bottom-up, the first free byte is 0x1040, and the 0x10 bytes extend that interval to 0x1050.
  EXPECT_EQ(allocate_from_occupied(list, 0x10, up), 0x1040u);
  EXPECT_EQ(list, (OccupiedIntervals{{0x1000, 0x1050}, {0x1F00, 0x2000}}));

  EXPECT_EQ(memory_error_text([&] { allocate_from_occupied(list, 0x1000, up); }),
            "SRAM allocation failed: no 4096-byte region in SRAM arena");
  // A failed allocation leaves the list as it was.
  EXPECT_EQ(list, (OccupiedIntervals{{0x1000, 0x1050}, {0x1F00, 0x2000}}));
}

TEST(AllocateFromOccupiedArenasTest, TriesArenasInOrder) {
  const std::vector<SramRegion> arenas{{0x1000, 0x1100, true}, {0x4000, 0x5000, false}};
  OccupiedIntervals list;
  // The first arena is top-down and exactly 0x100 long, so the request fills it from 0x1000.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 0x100, arenas, 8), 0x1000u);
  // The first arena is full now: the second one serves, bottom-up.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 0x100, arenas, 8), 0x4000u);
  // The second arena is bottom-up, so 4 bytes go directly after the previous allocation at 0x4100.
  EXPECT_EQ(allocate_from_occupied_arenas(list, 4, arenas, 8), 0x4100u);
  EXPECT_EQ(list, (OccupiedIntervals{{0x1000, 0x1100}, {0x4000, 0x4104}}));
  EXPECT_EQ(memory_error_text([&] { allocate_from_occupied_arenas(list, 0x1000, arenas, 8); }),
            "SRAM allocation failed: no arena can hold a 4096-byte SRAM allocation");
  // Failing in every arena changes nothing.
  EXPECT_EQ(list, (OccupiedIntervals{{0x1000, 0x1100}, {0x4000, 0x4104}}));
}

TEST(AllocateFromOccupiedArenasTest, RejectsInvalidRequestsBeforeSearching) {
  const std::vector<SramRegion> good{{0x1000, 0x2000, true}};
  const std::vector<SramRegion> empty_arena{{0x1000, 0x2000, true}, {0x2000, 0x2000, false}};
  struct Case {
    std::uint32_t bytes;
    std::vector<SramRegion> arenas;
    std::uint32_t alignment;
  };
  const Case cases[] = {
      {0, good, 8}, {8, {}, 8}, {8, good, 12}, {8, good, 0}, {8, empty_arena, 8},
  };
  for (const Case& c : cases) {
    OccupiedIntervals list{{0x300, 0x400}, {0x100, 0x200}};
    EXPECT_EQ(memory_error_text([&] { allocate_from_occupied_arenas(list, c.bytes, c.arenas, c.alignment); }),
              "SRAM allocation failed: invalid SRAM arena allocation");
  }
}

AllocationRecord record(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes, std::uint64_t from,
                        std::uint64_t until) {
  return AllocationRecord{AllocationKind::home(), TensorId(1), tile, address, bytes, from, until};
}

TEST(FindFreeRegionTest, AvoidsOnlyRecordsOfTheTileLiveInTheWindow) {
  const std::vector<AllocationRecord> records{
      record(1, 0x1E00, 0x200, 4, 8),          // live in the window: occupies the top
      record(2, 0x1000, 0x1000, 0, kOpenEnd),  // other tile
      record(1, 0x1C00, 0x200, 0, 4),          // ends when the window starts
      record(1, 0x1A00, 0x200, 8, 12),         // starts when the window ends
      record(1, 0x1000, 0x100, 7, 7),          // empty range inside the window still meets it
  };
  // Window [4,8): record 0 occupies [0x1E00,0x2000) and the empty-range record occupies
  // [0x1000,0x1100). The records at 0x1C00 and 0x1A00 do not meet, so top-down picks 0x1C00.
  EXPECT_EQ(find_free_region(records, 1, 0x200, 4, 8, {0x1000, 0x2000, 8, true}), 0x1C00u);
  // Bottom-up, the first free address above the empty-range record is 0x1100.
  EXPECT_EQ(find_free_region(records, 1, 0x200, 4, 8, {0x1000, 0x2000, 8, false}), 0x1100u);
  // Top-down over an unaligned gap end.
  EXPECT_EQ(find_free_region(records, 1, 8, 4, 8, {0x1000, 0x1E04, 16, true}), 0x1DF0u);
  // A record reaching past 2^32 is clipped to the arena.
  const std::vector<AllocationRecord> high{record(0, 0xFFFFFF00, 0x200, 0, kOpenEnd)};
  // The arena ends before 0xFFFFFFFF, so the free gap is [0xFFFFFE00,0xFFFFFF00), exactly 0x100
  // bytes.
  EXPECT_EQ(find_free_region(high, 0, 0x100, 0, 1, {0xFFFFFE00, 0xFFFFFFFF, 8, true}), 0xFFFFFE00u);
}

TEST(FindFreeRegionTest, Errors) {
  const std::vector<AllocationRecord> records{
      record(3, 0x1000, 0x400, 0, 10),
      record(3, 0x1800, 0x400, 0, 10),
      record(3, 0x1C00, 0x300, 5, 6),
  };
  const SramArena arena{0x1000, 0x2000, 8, true};
  // All three records meet [5,6): 0x400 + 0x400 + 0x300 = 2816 live bytes. The largest gap is
  // [0x1400,0x1800) of 1024 bytes, smaller than the 0x500 = 1280 requested.
  EXPECT_EQ(memory_error_text([&] { find_free_region(records, 3, 0x500, 5, 6, arena); }),
            "SRAM allocation failed: no 1280-byte region for tile 3 in 0x1000..0x2000: "
            "2816 live bytes, 1024-byte largest gap");
  const std::vector<AllocationRecord> full{record(3, 0x0, 0x3000, 0, kOpenEnd)};
  // Only the part of the record inside the arena counts, 0x1000 = 4096 bytes.
  EXPECT_EQ(memory_error_text([&] { find_free_region(full, 3, 8, 0, 1, arena); }),
            "SRAM allocation failed: no 8-byte region for tile 3 in 0x1000..0x2000: "
            "4096 live bytes, 0-byte largest gap");

  struct Case {
    std::uint32_t bytes;
    std::uint64_t from, until;
    SramArena arena;
  };
  const Case invalid[] = {
      {0, 0, 1, arena},
      {8, 5, 5, arena},
      {8, 6, 5, arena},
      {8, 0, 1, {0x1000, 0x2000, 0, true}},
      {8, 0, 1, {0x1000, 0x2000, 24, true}},
      {8, 0, 1, {0x2000, 0x2000, 8, true}},
      {0x1001, 0, 1, arena},
  };
  for (const Case& c : invalid) {
    EXPECT_EQ(memory_error_text([&] { find_free_region({}, 0, c.bytes, c.from, c.until, c.arena); }),
              "SRAM allocation failed: invalid allocation constraint");
  }
}

}  // namespace
}  // namespace ipu_compiler

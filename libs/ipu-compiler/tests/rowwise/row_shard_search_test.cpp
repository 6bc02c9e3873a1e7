#include "ipu_compiler/rowwise/row_shard_search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "fixture.hpp"
#include "ipu_common/log.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::occupy;
using testing::schedule_with_tiles;

constexpr std::uint32_t kBase = 0x10000;
constexpr std::uint16_t kColumns = 16;  // 32 bytes per row

std::vector<SramRegion> arena_of_rows(std::uint32_t rows) {
  return {SramRegion{kBase, kBase + rows * 32, true}};
}

// Shard counts the search attempted, in order.
std::vector<std::uint64_t> attempted_shards(const ipu_common::log::ScopedCapture& capture) {
  std::vector<std::uint64_t> shards;
  for (const auto& event : capture.find("row-shard placement attempt")) {
    for (const auto& field : event.fields) {
      if (field.name == "shards") shards.push_back(std::get<std::uint64_t>(field.value));
    }
  }
  return shards;
}

TEST(RowShardSearch, TriesEachShardCountOnceFewestFirst) {
  struct Case {
    std::uint32_t arena_rows;
    std::optional<std::uint16_t> rows_per_shard;
    std::vector<std::uint64_t> attempts;
  };
  // 10 rows, at most 10 per shard, 16 tiles; the arena decides the shard size.
  const std::vector<Case> cases = {
      {10, 10, {1}},           {5, 5, {1, 2}},
      {4, 4, {1, 2, 3}},                                     // 4, 3, 3
      {3, 3, {1, 2, 3, 4}},                                  // 3, 3, 2, 2
      {2, 2, {1, 2, 3, 4, 5}}, {1, 1, {1, 2, 3, 4, 5, 10}},  // r = 9..5 all give 2 shards
  };
  const Schedule schedule = schedule_with_tiles(16);
  for (const Case& c : cases) {
    ipu_common::log::ScopedCapture capture;
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 10, kColumns, 10, 1,
                                                         arena_of_rows(c.arena_rows)),
              c.rows_per_shard)
        << c.arena_rows;
    EXPECT_EQ(attempted_shards(capture), c.attempts) << c.arena_rows;
  }
}

TEST(RowShardSearch, NeverTriesMoreShardsThanTiles) {
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule_with_tiles(3), 10, kColumns, 10, 1,
                                                       arena_of_rows(1)),
            std::nullopt);
  EXPECT_EQ(attempted_shards(capture), (std::vector<std::uint64_t>{1, 2, 3}));

  ipu_common::log::ScopedCapture single;
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule_with_tiles(1), 10, kColumns, 10, 1,
                                                       arena_of_rows(9)),
            std::nullopt);
  EXPECT_EQ(attempted_shards(single), (std::vector<std::uint64_t>{1}));
}

TEST(RowShardSearch, LargestRowsPerShardBoundsTheFirstAttempt) {
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule_with_tiles(16), 10, kColumns, 3, 1,
                                                       arena_of_rows(10)),
            3);
  EXPECT_EQ(attempted_shards(capture), (std::vector<std::uint64_t>{4}));
}

TEST(RowShardSearch, ZeroArgumentsGiveNoLayoutWithoutQueryingTheStore) {
  struct Case {
    std::uint16_t rows, columns, max_rows;
    std::size_t copies;
    std::vector<SramRegion> arenas;
  };
  const std::vector<Case> cases = {
      {0, 16, 4, 1, arena_of_rows(8)},
      {8, 0, 4, 1, arena_of_rows(8)},
      {8, 16, 0, 1, arena_of_rows(8)},
      {8, 16, 4, 0, arena_of_rows(8)},
      {8, 16, 4, 1, {}},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_with_tiles(4);
    schedule.allocations.push(AllocationRecord{.tensor = TensorId(1), .address = kBase, .bytes = 32});
    for (bool colocated : {false, true}) {
      EXPECT_EQ(choose_row_shard_rows_for_copies_impl(schedule, c.rows, c.columns, c.max_rows, c.copies,
                                                      c.arenas, colocated),
                std::nullopt);
    }
    EXPECT_FALSE(schedule.allocations.has_index());
  }
}

TEST(RowShardSearch, ColocatedCopiesShareATileAndShardsDoNot) {
  // 8 rows in shards of 2 (64 bytes): three copies fill a 6-row arena exactly.
  const Schedule schedule = schedule_with_tiles(4);
  const std::optional<RowShardLayout> layout =
      choose_colocated_row_shard_layout_for_copies_in_arenas(schedule, 8, kColumns, 2, 3, arena_of_rows(6));
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (RowShardLayout{2, {0, 1, 2, 3}}));

  // One row short: no tile takes three copies, and four shards need four tiles.
  EXPECT_EQ(
      choose_colocated_row_shard_layout_for_copies_in_arenas(schedule, 8, kColumns, 2, 3, arena_of_rows(5)),
      std::nullopt);
}

TEST(RowShardSearch, ShardsGoToTheLeastOccupiedTileThenTheLowerOne) {
  Schedule schedule = schedule_with_tiles(4);
  occupy(schedule, 0, kBase, 32);
  occupy(schedule, 2, kBase + 0x100, 64);  // beyond the arena: not counted
  const std::optional<RowShardLayout> layout =
      choose_colocated_row_shard_layout_for_copies_in_arenas(schedule, 4, kColumns, 2, 1, arena_of_rows(6));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->tiles, (std::vector<std::uint16_t>{1, 2}));
}

TEST(RowShardSearch, SeparateCopiesMayReuseTilesAcrossCopiesOnly) {
  // Two tiles with room for 6 rows each. One shard of 4 rows: the third copy
  // finds no tile with 4 free rows once the first two took one tile each.
  // Two shards of 2 rows: every copy uses both tiles.
  const Schedule schedule = schedule_with_tiles(2);
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 4, kColumns, 4, 3, arena_of_rows(6)), 2);
  EXPECT_EQ(attempted_shards(capture), (std::vector<std::uint64_t>{1, 2}));

  // Four copies of two 2-row shards need 8 rows per tile, and three shards
  // would need three tiles.
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 4, kColumns, 4, 4, arena_of_rows(6)),
            std::nullopt);
}

TEST(RowShardSearch, OneCopyNeverPutsTwoShardsOnATile) {
  // Tile 1 is full; tile 0 has room for both 2-row shards but may take one.
  Schedule schedule = schedule_with_tiles(2);
  occupy(schedule, 1, kBase, 6 * 32);
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 4, kColumns, 2, 1, arena_of_rows(6)),
            std::nullopt);
}

TEST(RowShardSearch, OnlyAllocationsLiveAfterTheNextPhaseCount) {
  for (const auto& [live_until, expected] :
       std::vector<std::pair<std::uint64_t, std::optional<std::uint16_t>>>{
           {2, 1}, {3, std::nullopt}, {kOpenEnd, std::nullopt}}) {
    Schedule schedule = schedule_with_tiles(1);
    schedule.phases.emplace_back(Phase::Exchange{});  // next phase count: 2
    occupy(schedule, 0, kBase, 32, 0, live_until);
    EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 1, kColumns, 1, 1, arena_of_rows(1)),
              expected)
        << live_until;
  }
}

TEST(RowShardSearch, OversizedShardsFailTheAttempt) {
  // 65535 x 65535 elements reach 2^31 in one shard; two shards stay below.
  const Schedule schedule = schedule_with_tiles(2);
  const std::vector<SramRegion> arenas = {SramRegion{0, 0xFFFFFFFF, false}};
  EXPECT_EQ(choose_row_shard_rows_for_copies_in_arenas(schedule, 65535, 65535, 65535, 1, arenas), 32768);
}

}  // namespace
}  // namespace ipu_compiler::rowwise

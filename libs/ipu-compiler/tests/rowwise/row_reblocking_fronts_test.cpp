// Row reblocking through its fronts: requested layouts, A16 column chunks,
// waves that defer what the staging window cannot take, and the checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::expect_compile_error;
using testing::home_shard;
using testing::occupy;
using testing::schedule_with_tiles;

// Arena from 0x90000 to 0xB0000. The unaligned (0x90004) and zero-length arenas below are variants
// of this one, used to trigger the alignment and empty-arena errors.
const std::vector<SramRegion> kArenas = {{0x90000, 0xB0000, false}};
constexpr CompileError::Kind kGraph = CompileError::Kind::Graph;
constexpr CompileError::Kind kMemory = CompileError::Kind::Memory;

// One 100-row block of 64 columns on tile 0.
const std::vector<BlockPlacement> kBlocks = {
    BlockPlacement{.tensor = TensorId(1), .address = 0x60000, .tile = 0, .rows = 100, .columns = 64}};

RowShardPlacement entry(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns = 64) {
  // Requested-layout entries; these tests vary only tile, row_start, rows and columns, and leave
  // the tensor default and the address 0.
  return RowShardPlacement{tile, row_start, rows, columns, TensorId(), 0};
}

TEST(RowReblockingLayout, RequestedLayoutMustMatchTheBalancedCut) {
  // [32, 32, 32, 4]: 32 rows per shard, 4 shards, but the cut is 25 each.
  Schedule schedule = schedule_with_tiles(8);
  // A balanced cut of the 100 rows into 4 shards gives 25 rows each, so a layout that starts with
  // 32 rows is refused even though it has four entries and covers all 100 rows.
  const std::vector<RowShardPlacement> uneven = {entry(1, 0, 32), entry(2, 32, 32), entry(3, 64, 32),
                                                 entry(4, 96, 4)};
  expect_compile_error(
      [&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule, kBlocks, uneven, kArenas); },
      kGraph, "invalid graph: requested A16 row-shard layout does not match the reblocked rows");

  // Three entries where four shards are needed: refused before any allocation.
  const std::vector<RowShardPlacement> three = {entry(1, 0, 32), entry(2, 32, 32), entry(3, 64, 32)};
  expect_compile_error(
      [&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule, kBlocks, three, kArenas); },
      kGraph, "invalid graph: requested A16 row-shard layout has the wrong shard count");
  // Neither refused layout left an allocation behind.
  EXPECT_TRUE(schedule.allocations.empty());

  // The matching layout puts every shard on its tile.
  const std::vector<RowShardPlacement> balanced = {entry(7, 0, 25), entry(5, 25, 25), entry(0, 50, 25),
                                                   entry(6, 75, 25)};
  // The tiles are given out of order (7, 5, 0, 6), and the result follows the layout's order, not
  // the tile order.
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule, kBlocks, balanced, kArenas);
  ASSERT_EQ(shards.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shards[i].tile, balanced[i].tile);
    EXPECT_EQ(shards[i].rows, 25);
  }
}

TEST(RowReblockingLayout, ARequestedTileServesOneShardAndMustExist) {
  // 25 rows x 64 columns x 2 = 3200 bytes.
  const std::string no_tile =
      "SRAM allocation failed: no requested tile can hold a 3200-byte A16 row shard for rows 25..50";
  // With 1 the second shard repeats the first shard's tile. With 8 it names a tile outside the
  // 8-tile schedule, which has tiles 0..7. Both are refused with the same memory error.
  for (const std::uint16_t second : {1, 8}) {
    Schedule schedule = schedule_with_tiles(8);
    const std::vector<RowShardPlacement> layout = {entry(1, 0, 25), entry(second, 25, 25), entry(2, 50, 25),
                                                   entry(3, 75, 25)};
    expect_compile_error(
        [&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule, kBlocks, layout, kArenas); },
        kMemory, no_tile);
    // The first shard was placed before the second failed, and its record is not taken back.
    EXPECT_EQ(schedule.allocations.size(), 1u);  // the first shard's home stays
  }
}

TEST(RowReblockingA16, ShardsAreCutIntoChunksThatFitOneTransfer) {
  // 300 rows: one 9600-byte panel per chunk, 8 chunks of 16 columns. The
  // window takes three per wave, so the chunks go in waves of 3, 3 and 2,
  // each wave's whole-row chunks merged into one command.
  Schedule schedule = schedule_with_tiles(4);
  // One 300 x 128 source shard on tile 0. Each 16-column panel is 300 x 16 x 2 = 9600 bytes, so
  // the 8 chunks need 76800 bytes; three chunks (28800 bytes) fit in a wave, and a fourth would
  // not.
  const std::vector<RowShardPlacement> tall = {home_shard(schedule, 0, 0, 300, 128, 0x90000)};
  const auto shards =
      append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, tall, 300, {}, kArenas);
  ASSERT_EQ(shards.size(), 1u);
  // With no tiles requested, the single destination lands on tile 1.
  EXPECT_EQ(shards[0].tile, 1);
  // Three waves, each made of an exchange phase followed by a compute phase.
  ASSERT_EQ(schedule.phases.size(), 6u);
  const std::vector<std::size_t> per_wave = {3, 3, 2};
  std::uint32_t column = 0;
  for (std::size_t wave = 0; wave < 3; ++wave) {
    const auto& transfers = schedule.phases[2 * wave].exchange().transfers;
    ASSERT_EQ(transfers.size(), per_wave[wave]);
    // Chunks in a wave are staged back to back at 9600-byte steps from 0x50000.
    EXPECT_EQ(transfers.back().staging, 0x50000 + (per_wave[wave] - 1) * 9600);
    const auto& commands = schedule.phases[2 * wave + 1].compute().commands;
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->key->kernel, "reblock_f16_a16_to_a16");
    EXPECT_EQ(commands[0]->key->family, "A16 row-shard transition");
    EXPECT_EQ(commands[0]->metadata.at("column_start"), std::to_string(column));
    EXPECT_EQ(commands[0]->metadata.at("fragments"), std::to_string(per_wave[wave]));
    // Each chunk covers 16 columns, so the next wave's command starts 16 x chunks further on: 0,
    // 48, 96.
    column += 16 * per_wave[wave];
  }
  // The sixth chunk's view starts 5 panels into the source shard.
  const AllocationRecord& sixth = schedule.allocations.records()[2 + 3 + 2 + 2];
  // The sixth chunk begins 5 x 16 = 80 columns in, which is 5 x 9600 = 48000 bytes past the source
  // shard's address. It is live from phase 2, the second wave's exchange.
  EXPECT_EQ(sixth.address, 0x90000 + 5 * 9600u);
  EXPECT_EQ(sixth.live_from, 2u);

  // 100 rows: 5 panels (80 columns) per chunk, chunks of 80 and 48 columns.
  Schedule short_rows = schedule_with_tiles(4);
  // 100 rows give 3200-byte panels. Five panels (16000 bytes, 80 columns) make one chunk, and the
  // remaining 3 panels (48 columns, 9600 bytes) make the second; both go from tile 0 to tile 1 in
  // a single wave.
  const std::vector<RowShardPlacement> wide = {home_shard(short_rows, 0, 0, 100, 128, 0x90000)};
  append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(short_rows, wide, 100, {}, kArenas);
  EXPECT_EQ(short_rows.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(3), 16000, 0, 1},
                                   {0x50000 + 16000, TensorId(4), 9600, 0, 1}}));
}

TEST(RowReblockingA16, WavesDeferPerDestinationAndNumberFragmentsBeforeCommands) {
  // Two 300-row shards on tiles 0 and 1 onto tiles 3 and 2: each destination
  // takes three chunks per wave. Per wave the fragment views are numbered
  // first (both destinations), then each command's output and staging.
  Schedule schedule = schedule_with_tiles(4);
  const std::vector<RowShardPlacement> source = {home_shard(schedule, 0, 0, 300, 128, 0x90000),
                                                 home_shard(schedule, 1, 300, 300, 128, 0x90000)};
  const std::vector<std::uint16_t> tiles = {3, 2};
  const auto shards =
      append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(schedule, source, 300, tiles, kArenas);
  EXPECT_EQ(shards[0].tile, 3);
  EXPECT_EQ(shards[1].tile, 2);
  EXPECT_EQ(shards[1].row_start, 300);
  ASSERT_EQ(schedule.phases.size(), 6u);
  const auto& first = schedule.phases[0].exchange().transfers;
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].tensor, TensorId(5));
  // The fourth transfer is the first for the second destination, moving from tile 1 to tile 2. Its
  // staging starts again at 0x50000, because each destination tile stages into its own window.
  EXPECT_EQ(first[3], (Transfer{0x50000, TensorId(8), 9600, 1, 2}));
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 2u);
  // The six fragment views take ids 5..10. Then tile 3's command takes 11 for its output and 12
  // for its staging, and tile 2's command takes 13 and 14, so the next wave starts at 15.
  EXPECT_EQ(commands[0]->output, TensorId(11));
  EXPECT_EQ(commands[0]->inputs[0], TensorId(12));
  EXPECT_EQ(commands[1]->output, TensorId(13));
  EXPECT_EQ(commands[1]->tile, 2);
  EXPECT_EQ(schedule.phases[2].exchange().transfers[0].tensor, TensorId(15));
}

TEST(RowReblocking, FrontsAndCoreRefuseMalformedRequests) {
  const std::string c16 =
      "invalid graph: C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM";
  const std::string like = "invalid graph: C16 row reblocking destination layout is empty or inconsistent";
  const std::string a16_error =
      "invalid graph: A16 row reblocking requires consistent panels, row and tile grids, and aligned SRAM";
  const std::string grid = "invalid graph: A16 row reblocking destination tile grid is incompatible";
  // The base 0x90004 is off the alignment that the front checks.
  const std::vector<SramRegion> unaligned = {{0x90004, 0xB0000, false}};
  const std::vector<SramRegion> empty_arena = {{0x90000, 0x90000, false}};
  const std::vector<RowShardPlacement> layout = {entry(1, 0, 50), entry(2, 50, 50)};
  // The second entry has 128 columns while the first has 64, so the layout is inconsistent.
  const std::vector<RowShardPlacement> mixed = {entry(1, 0, 50), entry(2, 50, 50, 128)};
  const std::vector<RowShardPlacement> a16 = {{0, 0, 50, 64, TensorId(1), 0x90000},
                                              {1, 50, 50, 64, TensorId(2), 0x90000}};
  std::vector<RowShardPlacement> zero_rows = a16;
  zero_rows[1].rows = 0;
  std::vector<RowShardPlacement> narrow = a16;
  // 24 columns cannot be split into 16-column panels.
  narrow[0].columns = narrow[1].columns = 24;

  Schedule s = schedule_with_tiles(4);
  using B = std::vector<BlockPlacement>;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, B{}, 64, 32, kArenas); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, kBlocks, 96, 32, kArenas); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, kBlocks, 64, 0, kArenas); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, kBlocks, 64, 32, {}); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, kBlocks, 64, 32, unaligned); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, kBlocks, 64, 32, empty_arena); }, c16},
      {[&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(s, kBlocks, {}, kArenas); }, like},
      {[&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(s, B{}, layout, kArenas); }, like},
      {[&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(s, kBlocks, mixed, kArenas); }, like},
      {[&] { append_c16_to_a16_row_shards_reblocked_like_in_arenas(s, kBlocks, layout, unaligned); }, like},
      {[&] { append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, {}, 50, {}, kArenas); }, a16_error},
      {[&] { append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, zero_rows, 50, {}, kArenas); },
       a16_error},
      {[&] { append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, narrow, 50, {}, kArenas); },
       a16_error},
      {[&] { append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, a16, 0, {}, kArenas); }, a16_error},
      {[&] {
         const std::vector<std::uint16_t> three = {1, 2, 3};
         // Three tiles for two destination shards do not match the grid.
         append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, a16, 50, three, kArenas);
       },
       grid},
      {[&] {
         const std::vector<std::uint16_t> beyond = {1, 4};
         // Tile 4 lies outside the 4-tile schedule, whose tiles are 0..3.
         append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(s, a16, 50, beyond, kArenas);
       },
       grid},
  };
  // Every case raises a graph error on the one shared schedule.
  for (const auto& [call, error] : cases) expect_compile_error(call, kGraph, error);
  // s is still untouched afterward, so each check fails before anything is allocated or appended.
  EXPECT_TRUE(s.allocations.empty());
  EXPECT_TRUE(s.phases.empty());

  // A missing column block leaves the shard short of data.
  const std::vector<BlockPlacement> half = {
      BlockPlacement{.tensor = TensorId(1), .address = 0x60000, .tile = 0, .rows = 100, .columns = 32}};
  // The single 32-column block covers only half of each 64-column row block, so the shard for rows
  // 0..50 lacks data.
  expect_compile_error([&] { append_c16_to_a16_row_shards_reblocked_in_arenas(s, half, 64, 50, kArenas); },
                       kGraph, "invalid graph: C16 row shard 0..50 has incomplete source coverage");

  // An 8-column source fails when its first fragment is taken, after the
  // shard was placed.
  Schedule narrow_source = schedule_with_tiles(2);
  const std::vector<ReblockSource> eight = {{TensorId(1), 0x60000, 0, 0, 16, 0, 8, true}};
  expect_compile_error(
      [&] {
        append_to_a16_row_shards_reblocked_in_arenas(narrow_source, eight, 8, 16, kArenas, std::nullopt);
      },
      kGraph, "invalid graph: C16 reblocking requires source blocks divisible into 16-column panels");
  // The one record is the destination shard's home, placed before the fragment check failed, and
  // no phase was appended.
  EXPECT_EQ(narrow_source.allocations.size(), 1u);
  EXPECT_TRUE(narrow_source.phases.empty());
}

}  // namespace
}  // namespace ipu_compiler::rowwise

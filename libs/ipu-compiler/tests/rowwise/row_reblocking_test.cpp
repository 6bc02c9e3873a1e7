/*
 * Tests for the row-reblocking passes, which copy row ranges of tensors that are spread across
 * tiles into row shards on other tiles. Each append call adds one exchange phase that stages
 * remote fragments at 0x50000 on the shard's tile, then one compute phase of kernel commands that
 * write into each shard's home allocation. The tests check the returned shard placements, the
 * allocation records and the exchange and compute phases that were appended. Expected tensor ids
 * follow from how many records the schedule already holds before each call.
 */
#include "ipu_compiler/rowwise/row_reblocking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "ipu_compiler/core/reblock_row_pair.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::expect_compile_error;
using testing::occupy;
using testing::schedule_with_tiles;

// One arena from 0x90000 to 0xB0000; every shard home in these tests is placed at its start.
const std::vector<SramRegion> kArenas = {{0x90000, 0xB0000, false}};
constexpr CompileError::Kind kGraph = CompileError::Kind::Graph;
constexpr CompileError::Kind kMemory = CompileError::Kind::Memory;

// Every block sits at address 0x60000 on its tile, so a fragment alias that starts at row r of a
// block lies at 0x60000 + r times the bytes of one row.
BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                     std::uint16_t column_start, std::uint16_t columns) {
  return BlockPlacement{.tensor = TensorId(tensor),
                        .address = 0x60000,
                        .tile = tile,
                        .row_start = row_start,
                        .rows = rows,
                        .column_start = column_start,
                        .columns = columns};
}

// Sources start at row 0 and sit at 0x60000; a test that needs another row_start or address
// changes the field after the call.
ReblockSource source(std::uint64_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t column_start,
                     std::uint16_t columns) {
  return ReblockSource{TensorId(tensor), 0x60000, tile, 0, rows, column_start, columns, true};
}

// A store whose first fresh id is 11.
Schedule schedule_after(std::uint16_t tiles) {
  Schedule schedule = schedule_with_tiles(tiles);
  // Each occupy call adds one record that lives from phase 0 to 1, so tensor ids 1 to 10 are
  // taken.
  for (int i = 0; i < 10; ++i) occupy(schedule, 0, 0x40000, 32, 0, 1);
  return schedule;
}

TEST(ReblockRowPair, PacksTwoTenBitFields) {
  // The first value fills the low ten bits and the second is shifted up by ten bits, so 1023 is
  // the largest value either field takes.
  EXPECT_EQ(pack_reblock_row_pair(32, 32), 32u + 32u * 1024);
  EXPECT_EQ(pack_reblock_row_pair(1023, 1023), 1023u + 1023u * 1024);
  for (const auto [a, b] : {std::pair{1024, 0}, std::pair{0, 1024}}) {
    expect_compile_error(
        [&] { pack_reblock_row_pair(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)); }, kGraph,
        "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024");
  }
}

// Tile 0 is occupied at the arena start, so the four shards land on tiles 1 to 4, each at 0x90000.
TEST(RowReblocking, BalancesShardsAndCopiesPartialRowsOnePerCommand) {
  Schedule schedule = schedule_after(8);
  occupy(schedule, 0, 0x90000, 0x100);  // tile 0 holds the source
  // 100 rows at most 32 per shard: 4 shards of 25 rows.
  const auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(
      schedule, std::vector<BlockPlacement>{block(1, 0, 0, 100, 0, 64)}, 64, 32, kArenas);
  // 100 rows at most 32 per shard need four shards, and 100 / 4 gives 25 rows each; shard tensors
  // take ids 12 to 15 after the 11 existing records.
  ASSERT_EQ(shards, (std::vector<RowShardPlacement>{{1, 0, 25, 64, TensorId(12), 0x90000},
                                                    {2, 25, 25, 64, TensorId(13), 0x90000},
                                                    {3, 50, 25, 64, TensorId(14), 0x90000},
                                                    {4, 75, 25, 64, TensorId(15), 0x90000}}));
  const auto& records = schedule.allocations.records();
  // The home record of the first shard holds 25 rows x 64 columns x 2 bytes = 3200 bytes on tile
  // 1, from phase 1 with no end.
  EXPECT_EQ(records[11],
            (AllocationRecord{AllocationKind::home(), TensorId(12), 1, 0x90000, 3200, 1, kOpenEnd}));
  // Phase 0 exchanges the remote fragments and phase 1 runs the copy commands.
  ASSERT_EQ(schedule.phases.size(), 2u);
  // Shard 2's fragment: rows 50..75 of every panel, from row 50 of the first
  // panel to row 75 of the last: (3 x 100 + 25) x 32 bytes.
  EXPECT_EQ(records[17], (AllocationRecord{AllocationKind::home_alias(TensorId(1)), TensorId(18), 0,
                                           0x60000 + 50 * 32, 10400, 0, 2}));
  // The 10400-byte alias 18 goes from tile 0 to tile 3, landing at staging address 0x50000.
  EXPECT_EQ(schedule.phases[0].exchange().transfers[2], (Transfer{0x50000, TensorId(18), 10400, 0, 3}));
  const Phase::Compute& compute = schedule.phases[1].compute();
  EXPECT_EQ(compute.operation, 1u);
  // One command per shard, and each shard here takes only one fragment.
  ASSERT_EQ(compute.commands.size(), 4u);
  // A single-fragment run reads the staged fragment itself.
  const KernelCommand& command = *compute.commands[2];
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(18), TensorId(18)}));
  EXPECT_EQ(command.output, TensorId(22));
  // The output is alias 22 over shard tensor 14 on tile 3, live only during the compute phase.
  EXPECT_EQ(records[21], (AllocationRecord{AllocationKind::home_alias(TensorId(14)), TensorId(22), 3, 0x90000,
                                           3200, 1, 2}));
  // The first word packs source rows 100 with shard rows 25, the second packs a source row offset
  // of 0 with a destination row of 0, and the third holds 25 copy rows plus 64 / 16 = 4 in the
  // upper 16 bits.
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{100 + 25 * 1024, 0, 25 + 4 * 65536}));
  EXPECT_EQ(*command.key, (SpecializationKey{.values = {100, 25, 25, 64},
                                             .kernel = "reblock_f16_c16_to_a16",
                                             .family = "C16 to A16 row reblocking",
                                             .abi = std::nullopt,
                                             .alignment = 8,
                                             .worker_count = 6}));
  EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{{"label", "reblock GEMM output rows"},
                                                                  {"column_start", "0"},
                                                                  {"columns", "64"},
                                                                  {"copy_rows", "25"},
                                                                  {"fragments", "1"},
                                                                  {"row_start", "50"}}));
}

TEST(RowReblocking, FragmentsLandAtTheirRowOffsetInTheShard) {
  // Rows 0..20 and 20..40 of one 16-column matrix on tiles 0 and 1, into one
  // 40-row shard on tile 1: the remote part is staged, the local one is read
  // in place, and the second writes at destination row 20.
  Schedule schedule = schedule_with_tiles(2);
  // This fills the whole arena on tile 0, so the shard can only go on tile 1.
  occupy(schedule, 0, 0x90000, 0x20000);
  std::vector<ReblockSource> sources = {source(1, 1, 20, 0, 16), source(2, 0, 20, 0, 16)};
  // The first source covers rows 20 to 40, so its fragment belongs at destination row 20.
  sources[0].row_start = 20;
  append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, 16, 40, kArenas, std::nullopt);
  // Only the tile 0 fragment moves: 20 rows x 16 columns x 2 bytes = 640 bytes.
  EXPECT_EQ(schedule.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(3), 640, 0, 1}}));
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]->inputs[0], TensorId(3));
  // Commands come in destination row order: the staged rows 0 to 20 of tensor 2 are written first,
  // at destination row 0.
  EXPECT_EQ(commands[0]->arguments, (std::vector<std::uint32_t>{20 + 40 * 1024, 0, 20 + 65536}));
  EXPECT_EQ(commands[1]->inputs[0], TensorId(4));  // the view of tensor 1 on tile 1
  // The destination row 20 sits in the upper ten bits of the second word, giving 20 x 1024.
  EXPECT_EQ(commands[1]->arguments, (std::vector<std::uint32_t>{20 + 40 * 1024, 20 * 1024, 20 + 65536}));
  EXPECT_EQ(commands[1]->metadata.at("row_start"), "20");
}

TEST(RowReblocking, WholeRowNeighboursStagedBackToBackShareOneCommand) {
  // Two 32-column blocks of 32 rows on tiles 0 and 1; the shard goes to tile 2.
  Schedule schedule = schedule_after(3);
  occupy(schedule, 0, 0x90000, 0x100);
  occupy(schedule, 1, 0x90000, 0x100);
  // The blocks are listed with columns 32 to 64 first, but the transfers below come in column
  // order.
  const std::vector<BlockPlacement> blocks = {block(2, 1, 0, 32, 32, 32), block(1, 0, 0, 32, 0, 32)};
  const auto shards = append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, blocks, 64, 32, kArenas);
  ASSERT_EQ(shards.size(), 1u);
  // Tiles 0 and 1 hold occupied arena space, so the shard goes to tile 2.
  EXPECT_EQ(shards[0].tile, 2);
  EXPECT_EQ(
      schedule.phases[0].exchange().transfers,
      (std::vector<Transfer>{{0x50000, TensorId(14), 2048, 0, 2}, {0x50800, TensorId(15), 2048, 1, 2}}));
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 1u);
  const KernelCommand& command = *commands[0];
  EXPECT_EQ(command.metadata.at("fragments"), "2");
  EXPECT_EQ(command.metadata.at("columns"), "64");
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{32 + 32 * 1024, 0, 32 + 4 * 65536}));
  // The command reads one staging record over both fragments.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(17), TensorId(17)}));
  const auto& records = schedule.allocations.records();
  // The last record is the staging area on tile 2 that covers both fragments: 4096 bytes from
  // 0x50000, live during phases 0 and 1.
  EXPECT_EQ(records.back(),
            (AllocationRecord{AllocationKind::exchange_staging(0), TensorId(17), 2, 0x50000, 4096, 0, 2}));
  EXPECT_EQ(records[records.size() - 2], (AllocationRecord{AllocationKind::home_alias(TensorId(13)),
                                                           TensorId(16), 2, shards[0].address, 4096, 1, 2}));
}

TEST(RowReblocking, RunsOfThreeFragmentsOfDifferentWidthsStayContiguous) {
  // 32, 16 and 48 columns of 32 rows on tiles 0, 1 and 2, into a shard on
  // tile 3: the third fragment continues a run already two fragments wide.
  Schedule schedule = schedule_with_tiles(4);
  std::vector<ReblockSource> sources = {source(1, 0, 32, 0, 32), source(2, 1, 32, 32, 16),
                                        source(3, 2, 32, 48, 48)};
  for (ReblockSource& s : sources) {
    // Each source fills its own tile's arena from its start, which leaves tile 3 as the only tile
    // with room for the shard.
    s.address = 0x90000;
    occupy(schedule, s.tile, s.address, std::uint32_t{s.rows} * s.columns * 2);
  }
  append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, 96, 32, kArenas, std::nullopt);
  // The fragments are 2048, 1024 and 3072 bytes and land back to back at 0x50000, 0x50800 and
  // 0x50C00.
  EXPECT_EQ(schedule.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(5), 2048, 0, 3},
                                   {0x50800, TensorId(6), 1024, 1, 3},
                                   {0x50C00, TensorId(7), 3072, 2, 3}}));
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]->metadata.at("fragments"), "3");
  EXPECT_EQ(commands[0]->metadata.at("columns"), "96");
  // 96 columns make 96 / 16 = 6 in the upper 16 bits.
  EXPECT_EQ(commands[0]->arguments[2], 32u + 6 * 65536);
  // The staging record spans all three fragments: 32 rows x 96 columns x 2 bytes = 6144 bytes.
  EXPECT_EQ(schedule.allocations.records().back().bytes, 32u * 96 * 2);

  // The run reads the three staged fragments as one range and writes the
  // whole shard.
  ASSERT_NO_THROW(validate_allocations(schedule));
  const auto programs = lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  const RowShardPlacement shard{3, 0, 32, 96, TensorId(4), 0x90000};
  // Records 0 to 2 are the three occupied sources, so record 3 is the shard home.
  ASSERT_EQ(schedule.allocations.records()[3].address, shard.address);
  // Every lowered compute step on the shard's tile must read from the staging base and write to
  // the shard's home address.
  for (const LoweredTileStep& step : programs[shard.tile].steps) {
    if (const auto* compute = std::get_if<LoweredComputeCommand>(&step)) {
      EXPECT_EQ(compute->input_addresses[0], 0x50000u);
      EXPECT_EQ(compute->output_address, shard.address);
    }
  }
}

TEST(RowReblocking, ShardOnItsOnlySourceTileReadsItInPlace) {
  Schedule schedule = schedule_after(4);
  const std::vector<BlockPlacement> blocks = {block(1, 3, 0, 32, 0, 64)};
  // The layout fixes the tile; the call fills in the tensor and address of each shard itself.
  const std::vector<RowShardPlacement> layout = {{3, 0, 32, 64, TensorId(), 0}};
  const auto shards =
      append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule, blocks, layout, kArenas);
  EXPECT_EQ(shards[0].tile, 3);
  EXPECT_TRUE(schedule.phases[0].exchange().transfers.empty());
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]->inputs[0], TensorId(12));
  // With no staging, the command reads alias 12, which covers the whole 32 x 64 x 2 = 4096-byte
  // block at its own address on tile 3.
  EXPECT_EQ(schedule.allocations.records()[11], (AllocationRecord{AllocationKind::home_alias(TensorId(1)),
                                                                  TensorId(12), 3, 0x60000, 4096, 0, 2}));
}

TEST(RowReblocking, RemoteFragmentsMustFitOneTransfer) {
  // 16 columns: a fragment of r rows is r x 32 bytes. 518 rows (16576 bytes,
  // the largest multiple of 32 within 16592) pass; 519 rows (16608) fail.
  for (const std::uint16_t rows : {518, 519}) {
    Schedule schedule = schedule_with_tiles(2);
    occupy(schedule, 0, 0x90000, 0x20000);
    const std::vector<ReblockSource> sources = {source(1, 0, rows, 0, 16)};
    const auto call = [&] {
      append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, 16, rows, kArenas, std::nullopt);
    };
    // 518 rows x 32 bytes = 16576 bytes fits one transfer.
    if (rows == 518) {
      call();
      EXPECT_EQ(schedule.phases[0].exchange().transfers[0].bytes, 16576u);
    } else {
      expect_compile_error(call, kMemory,
                           "SRAM allocation failed: row-shard fragment requires 16608 exchange bytes");
      // A refused fragment leaves the schedule with no appended phases.
      EXPECT_TRUE(schedule.phases.empty());
    }
  }
}

}  // namespace
}  // namespace ipu_compiler::rowwise

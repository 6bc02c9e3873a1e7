/*
 * Tests that apply GeLU to GEMM output blocks from C16 to A16 layout. When its tile's arena has
 * room, each output stays on the tile of its block and all local outputs run in one compute phase.
 * Otherwise the block spills to a distinct remote tile and moves in 16-column panel chunks over
 * exchange and compute phase pairs within a per-transfer byte limit. The tests also check kernel
 * arguments, specialization keys and metadata, and the refusal of malformed requests.
 */
#include "ipu_compiler/rowwise/blocked_gelu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::expect_compile_error;
using testing::occupy;
using testing::schedule_with_tiles;

// One 64 KiB arena per tile.
const std::vector<SramRegion> kArenas = {{0x90000, 0xA0000, false}};

// Every block sits at 0x60000 with row_start 13; block_column is column_start / columns, with a
// zero-column block given 0 to avoid dividing by zero.
BlockPlacement block(std::uint64_t tensor, std::uint16_t tile, std::uint16_t rows, std::uint16_t columns,
                     std::uint16_t column_start = 0) {
  return BlockPlacement{.tensor = TensorId(tensor),
                        .address = 0x60000,
                        .tile = tile,
                        .block_row = 1,
                        .block_column = static_cast<std::uint16_t>(columns == 0 ? 0 : column_start / columns),
                        .row_start = 13,
                        .rows = rows,
                        .column_start = column_start,
                        .columns = columns};
}

// A schedule of `tiles` tiles whose store already holds tensors 1..10.
Schedule schedule_after_gemm(std::uint16_t tiles) {
  // Ten occupancies on tile 0 take tensor ids 1..10, so new tensors start at 11; the exchange and
  // compute phases that follow make appended phases start at index 2.
  Schedule schedule = schedule_with_tiles(tiles);
  for (int i = 0; i < 10; ++i) occupy(schedule, 0, 0x60000, 64, 0, 1);
  schedule.phases.emplace_back(Phase::Exchange{});
  schedule.phases.emplace_back(Phase::Compute{{}, 1});
  return schedule;
}

TEST(BlockedGelu, OutputsThatFitStayOnTheirTilesInOneComputePhase) {
  Schedule schedule = schedule_after_gemm(4);
  // Two 13 x 64 blocks on tile 2, the second at column 64.
  const std::vector<BlockPlacement> blocks = {block(3, 2, 13, 64), block(4, 2, 13, 64, 64)};

  const std::vector<BlockPlacement> out =
      append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, kArenas);

  ASSERT_EQ(out.size(), 2u);
  BlockPlacement expected = blocks[1];
  expected.tensor = TensorId(12);
  // Same-tile outputs stack in the arena: the first takes 13 x 64 x 2 = 1664 bytes, so the second
  // starts at 0x90000 + 1664.
  expected.address = 0x90000 + 13 * 64 * 2;
  EXPECT_EQ(out[1], expected);
  EXPECT_EQ(schedule.allocations.records().back(),
            (AllocationRecord{AllocationKind::home(), TensorId(12), 2, expected.address, 1664, 2, kOpenEnd}));
  // No block spills, so only a compute phase is appended and no exchange.
  ASSERT_EQ(schedule.phases.size(), 3u);
  const Phase::Compute& compute = schedule.phases[2].compute();
  EXPECT_EQ(compute.operation, 2u);
  ASSERT_EQ(compute.commands.size(), 2u);
  const KernelCommand& command = *compute.commands[1];
  // The input tensor appears twice in the command.
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(4), TensorId(4)}));
  EXPECT_EQ(command.output, TensorId(12));
  EXPECT_EQ(command.tile, 2);
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{13, 4 * 65536 + 2, 1}));
  EXPECT_EQ(*command.key, (SpecializationKey{.values = {13, 64},
                                             .kernel = "gelu_f16_c16_to_a16",
                                             .family = "blocked-gelu",
                                             .abi = std::nullopt,
                                             .alignment = 8,
                                             .worker_count = 6}));
  EXPECT_EQ(command.metadata, (std::map<std::string, std::string>{
                                  {"label", "blocked GeLU"}, {"row_start", "13"}, {"column_start", "64"}}));
  // Commands with the same (rows, columns) share one specialization key object.
  EXPECT_EQ(command.key, compute.commands[0]->key);
}

TEST(BlockedGelu, SpilledBlockTravelsInChunksWithinTheTransferLimit) {
  Schedule schedule = schedule_after_gemm(4);
  // Tile 0's arena is full, so its 64 x 384 block must spill; tile 2, being empty, becomes the
  // destination.
  occupy(schedule, 0, 0x90000, 0x10000);  // tile 0 is full: its block spills
  occupy(schedule, 1, 0x90000, 0x100);    // tile 2 is emptier than tile 1
  occupy(schedule, 3, 0x90000, 0x10);
  // 64 rows: one panel is 2048 bytes, so 8 panels per transfer; 24 panels
  // fill the window with two chunks and open a second pair.
  const std::vector<BlockPlacement> blocks = {block(3, 3, 13, 64), block(4, 0, 64, 384)};

  const std::vector<BlockPlacement> out =
      append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, kArenas);

  // Block 3's output on tile 3 stays local and runs as the first command of the first compute
  // phase.
  EXPECT_EQ(out[0].tile, 3);  // the unspilled block stays
  ASSERT_EQ(out[1].tile, 2);
  const std::uint32_t destination = out[1].address;
  const auto& records = schedule.allocations.records();
  // Every output lives from the first compute phase on.
  EXPECT_EQ(records[13].live_from, 3u);
  // The spilled output holds 64 x 384 x 2 = 49152 bytes and is live from the first appended
  // compute phase.
  EXPECT_EQ(records[14],
            (AllocationRecord{AllocationKind::home(), TensorId(15), 2, destination, 49152, 3, kOpenEnd}));

  ASSERT_EQ(schedule.phases.size(), 6u);
  // Chunks 0 and 1 of 16384 bytes fill two staging slots at 0x50000 and 0x54000, so chunk 2 needs
  // a second exchange and compute pair (phases 4 and 5).
  EXPECT_EQ(
      schedule.phases[2].exchange().transfers,
      (std::vector<Transfer>{{0x50000, TensorId(16), 16384, 0, 2}, {0x54000, TensorId(18), 16384, 0, 2}}));
  EXPECT_EQ(schedule.phases[4].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(20), 16384, 0, 2}}));
  // Chunk 1: panels 8..15 of both blocks; the source view lives for the pair,
  // the destination view for its compute phase.
  EXPECT_EQ(records[17], (AllocationRecord{AllocationKind::home_alias(TensorId(4)), TensorId(18), 0,
                                           0x60000 + 8 * 2048, 16384, 2, 4}));
  // Destination views are live only for their own compute phase, while source views also span the
  // exchange before it.
  EXPECT_EQ(records[18], (AllocationRecord{AllocationKind::home_alias(TensorId(15)), TensorId(19), 2,
                                           destination + 8 * 2048, 16384, 3, 4}));
  EXPECT_EQ(records[19].live_from, 4u);  // chunk 2, in the second pair
  EXPECT_EQ(records[20].live_from, 5u);

  const Phase::Compute& first = schedule.phases[3].compute();
  EXPECT_EQ(first.operation, 3u);
  ASSERT_EQ(first.commands.size(), 3u);
  EXPECT_EQ(first.commands[0]->tile, 3);
  const KernelCommand& chunk = *first.commands[2];
  EXPECT_EQ(chunk.inputs, (std::vector<TensorId>{TensorId(18), TensorId(18)}));
  EXPECT_EQ(chunk.output, TensorId(19));
  EXPECT_EQ(chunk.tile, 2);
  // The chunk's key values are rows and chunk columns, 64 and 8 panels x 16 = 128.
  EXPECT_EQ(chunk.arguments, (std::vector<std::uint32_t>{64, 8 * 65536 + 10, 4}));
  EXPECT_EQ(chunk.key->values, (std::vector<std::uint64_t>{64, 128}));
  // Chunk 1 starts at panel 8, that is column 8 x 16 = 128; chunk 2 starts at 256.
  EXPECT_EQ(chunk.metadata.at("column_start"), "128");
  const Phase::Compute& second = schedule.phases[5].compute();
  EXPECT_EQ(second.operation, 5u);
  ASSERT_EQ(second.commands.size(), 1u);
  EXPECT_EQ(second.commands[0]->metadata.at("column_start"), "256");
}

TEST(BlockedGelu, SpilledBlocksNeverShareARemoteTile) {
  Schedule schedule = schedule_with_tiles(4);
  occupy(schedule, 0, 0x90000, 0x10000);
  occupy(schedule, 1, 0x90000, 0x10000);
  occupy(schedule, 3, 0x90000, 0x100);  // tile 2 is best for both
  // Both blocks are 16 x 16 on the full tiles 0 and 1.
  const std::vector<BlockPlacement> blocks = {block(1, 0, 16, 16), block(2, 1, 16, 16)};
  const auto out = append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, blocks, kArenas);
  EXPECT_EQ(out[0].tile, 2);
  // Tile 2 takes the first spill, so the second spill must use a different remote tile and gets
  // tile 3.
  EXPECT_EQ(out[1].tile, 3);

  // With only one free tile the second block has nowhere to go.
  Schedule crowded = schedule_with_tiles(3);
  occupy(crowded, 0, 0x90000, 0x10000);
  occupy(crowded, 1, 0x90000, 0x10000);
  // With three tiles, tile 2 is the only free one, so the second block fails. Its 512 bytes are 16
  // x 16 x 2, for rows 13..29.
  expect_compile_error(
      [&] { append_c16_to_a16_blocks_gelu_f16_in_arenas(crowded, blocks, kArenas); },
      CompileError::Kind::Memory,
      "SRAM allocation failed: cannot place 512-byte blocked GeLU output for rows 13..29 and "
      "columns 0..16 on its source tile 1 or a distinct remote tile at phase 0");
  // The failure is reported before any phase is appended.
  EXPECT_TRUE(crowded.phases.empty());
}

TEST(BlockedGelu, SpilledBlocksOfAtMost518RowsMoveOnePanelAtATime) {
  Schedule schedule = schedule_with_tiles(2);
  // Tile 0's whole 128 KiB arena is occupied, so the block spills to tile 1.
  occupy(schedule, 0, 0x90000, 0x20000);
  const std::vector<SramRegion> arenas = {{0x90000, 0xB0000, true}};
  // 518 x 32 = 16576 bytes a panel: one per transfer and one per pair.
  const auto out = append_c16_to_a16_blocks_gelu_f16_in_arenas(
      schedule, std::vector<BlockPlacement>{block(1, 0, 518, 32)}, arenas);
  EXPECT_EQ(out[0].tile, 1);
  ASSERT_EQ(schedule.phases.size(), 4u);
  // A 518-row panel is 518 x 32 = 16576 bytes. Only one fits per transfer and per pair, so two
  // panels need two pairs, or four phases.
  EXPECT_EQ(schedule.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(3), 16576, 0, 1}}));
  EXPECT_EQ(schedule.phases[2].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(5), 16576, 0, 1}}));

  Schedule refused = schedule_with_tiles(2);
  occupy(refused, 0, 0x90000, 0x20000);
  // A 519-row panel is 16608 bytes, so the limit lies between 16576 and 16608 bytes; the block is
  // refused with no phases appended.
  expect_compile_error(
      [&] {
        append_c16_to_a16_blocks_gelu_f16_in_arenas(
            refused, std::vector<BlockPlacement>{block(1, 0, 519, 32)}, arenas);
      },
      CompileError::Kind::Memory,
      "SRAM allocation failed: one 519-row GeLU panel exceeds the exchange transfer limit");
  EXPECT_TRUE(refused.phases.empty());
}

TEST(BlockedGelu, RefusesMalformedRequests) {
  const std::string error =
      "invalid graph: blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM";
  const std::vector<BlockPlacement> good = {block(1, 0, 16, 16)};
  struct Case {
    std::vector<BlockPlacement> blocks;
    std::vector<SramRegion> arenas;
  };
  // Cases: no blocks, no arenas, a 4-byte-offset arena base, an extra empty arena, and blocks of
  // 24 and 0 columns.
  const std::vector<Case> cases = {
      {{}, kArenas},
      {good, {}},
      {good, {{0x90004, 0xA0000, false}}},
      {good, {{0x90000, 0xA0000, false}, {0xA0000, 0xA0000, false}}},
      {{block(1, 0, 16, 24)}, kArenas},
      {{block(1, 0, 16, 0)}, kArenas},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh two-tile schedule.
    Schedule schedule = schedule_with_tiles(2);
    expect_compile_error([&] { append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, c.blocks, c.arenas); },
                         CompileError::Kind::Graph, error);
  }
}

}  // namespace
}  // namespace ipu_compiler::rowwise

#include "ipu_compiler/rowwise/blocked_to_row_shards.hpp"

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

constexpr C16ToA16RowShardConfig kConfig{.sram_base = 0x90000, .sram_limit = 0xA0000, .columns = 1152};

BlockPlacement block(std::uint16_t row_block, std::uint16_t column_block, std::uint16_t tile,
                     std::uint16_t rows = 16, std::uint16_t columns = 128) {
  return BlockPlacement{.tensor = TensorId(100 + row_block * 20 + column_block),
                        .address = 0x60000,
                        .tile = tile,
                        .block_row = row_block,
                        .block_column = column_block,
                        .row_start = static_cast<std::uint16_t>(row_block * rows),
                        .rows = rows,
                        .column_start = static_cast<std::uint16_t>(column_block * columns),
                        .columns = columns};
}

// Two row blocks of nine 16x128 blocks covering 1152 columns, each row block
// given in reverse column order. Row block r's block c sits on tile 5 + c,
// except block 2 of row block 1, which already sits on tile 1.
std::vector<BlockPlacement> patch_blocks() {
  std::vector<BlockPlacement> out;
  for (std::uint16_t r = 0; r < 2; ++r) {
    for (int c = 8; c >= 0; --c) {
      const auto column = static_cast<std::uint16_t>(c);
      out.push_back(block(r, column, r == 1 && c == 2 ? 1 : static_cast<std::uint16_t>(5 + c)));
    }
  }
  return out;
}

TEST(C16ToA16Transition, GathersRowBlocksInTwoPassesOntoTilesInRowBlockOrder) {
  Schedule schedule = schedule_with_tiles(16);
  occupy(schedule, 0, 0x90000, 0x100);  // shard 0 goes above it
  schedule.phases.emplace_back(Phase::Exchange{});
  const std::vector<BlockPlacement> blocks = patch_blocks();

  const std::vector<RowShardPlacement> shards = append_c16_to_a16_row_shards(schedule, blocks, kConfig);

  // Shards first (ids 2 and 3), 16 x 1152 x 2 = 36864 bytes each, live from
  // the first pass's compute phase.
  ASSERT_EQ(shards, (std::vector<RowShardPlacement>{{0, 0, 16, 1152, TensorId(2), 0x90100},
                                                    {1, 16, 16, 1152, TensorId(3), 0x90000}}));
  const auto& records = schedule.allocations.records();
  ASSERT_EQ(records.size(), 1u + 2u + 18u);
  EXPECT_EQ(records[1],
            (AllocationRecord{AllocationKind::home(), TensorId(2), 0, 0x90100, 36864, 2, kOpenEnd}));

  // 4096-byte blocks: 8 per pass, so two passes of an exchange and a compute
  // phase each.
  ASSERT_EQ(schedule.phases.size(), 5u);
  const auto& first_exchange = schedule.phases[1].exchange().transfers;
  ASSERT_EQ(first_exchange.size(), 15u);  // block 2 of row block 1 is already on tile 1
  EXPECT_EQ(first_exchange[0], (Transfer{0x50000, TensorId(100), 4096, 5, 0}));
  EXPECT_EQ(first_exchange[7], (Transfer{0x50000 + 7 * 4096, TensorId(107), 4096, 12, 0}));
  EXPECT_EQ(first_exchange[9], (Transfer{0x51000, TensorId(121), 4096, 6, 1}));
  EXPECT_EQ(first_exchange[10], (Transfer{0x53000, TensorId(123), 4096, 8, 1}));

  const Phase::Compute& first = schedule.phases[2].compute();
  EXPECT_EQ(first.operation, 2u);
  ASSERT_EQ(first.commands.size(), 16u);
  const KernelCommand& command = *first.commands[3];
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{TensorId(103), TensorId(103)}));
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{16, 8}));
  EXPECT_EQ(command.output, TensorId(7));  // slices numbered after the shards
  EXPECT_EQ(command.tile, 0);
  EXPECT_EQ(*command.key, (SpecializationKey{.values = {16, 128},
                                             .kernel = "relayout_f16_c16_to_a16",
                                             .family = "blocked-to-row-sharded",
                                             .abi = std::nullopt,
                                             .alignment = 8,
                                             .worker_count = 6}));
  EXPECT_EQ(command.metadata,
            (std::map<std::string, std::string>{
                {"label", "gather blocked activation"}, {"row_start", "0"}, {"column_start", "384"}}));
  // Its slice: columns 384..512 of shard 0, live for the compute phase only.
  EXPECT_EQ(records[1 + 2 + 3], (AllocationRecord{AllocationKind::home_alias(TensorId(2)), TensorId(7), 0,
                                                  0x90100 + 384 * 16 * 2, 4096, 2, 3}));

  // The second pass takes the ninth block of each row block into the start of
  // the window.
  EXPECT_EQ(
      schedule.phases[3].exchange().transfers,
      (std::vector<Transfer>{{0x50000, TensorId(108), 4096, 13, 0}, {0x50000, TensorId(128), 4096, 13, 1}}));
  const Phase::Compute& second = schedule.phases[4].compute();
  EXPECT_EQ(second.operation, 4u);
  ASSERT_EQ(second.commands.size(), 2u);
  EXPECT_EQ(second.commands[1]->output, TensorId(21));
  EXPECT_EQ(second.commands[1]->metadata.at("column_start"), "1024");
  EXPECT_EQ(records.back(), (AllocationRecord{AllocationKind::home_alias(TensorId(3)), TensorId(21), 1,
                                              0x90000 + 1024 * 32, 4096, 4, 5}));
}

TEST(C16ToA16Transition, RowBlocksOnTheirDestinationTileMoveNothing) {
  Schedule schedule = schedule_with_tiles(2);
  const std::vector<BlockPlacement> blocks = {block(0, 0, 0, 16, 64), block(0, 1, 0, 16, 64)};
  append_c16_to_a16_row_shards(schedule, blocks, {0x90000, 0xA0000, 128});
  ASSERT_EQ(schedule.phases.size(), 2u);
  EXPECT_TRUE(schedule.phases[0].exchange().transfers.empty());
  EXPECT_EQ(schedule.phases[1].compute().commands.size(), 2u);
}

TEST(C16ToA16Transition, RowBlocksWithMoreBlocksThanTheFirstAreGatheredWhole) {
  // Blocks of 32 KiB: one per pass. Row block 0 is one 64-column block, row
  // block 1 two 32-column blocks; its second block needs a second pass.
  Schedule schedule = schedule_with_tiles(4);
  const std::vector<BlockPlacement> blocks = {block(0, 0, 2, 256, 64), block(1, 0, 3, 256, 32),
                                              block(1, 1, 3, 256, 32)};
  const auto shards = append_c16_to_a16_row_shards(schedule, blocks, {0x90000, 0xB0000, 64});
  ASSERT_EQ(shards.size(), 2u);
  ASSERT_EQ(schedule.phases.size(), 4u);
  EXPECT_EQ(schedule.phases[1].compute().commands.size(), 2u);
  EXPECT_EQ(schedule.phases[2].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(121), 16384, 3, 1}}));
  EXPECT_EQ(schedule.phases[3].compute().commands.size(), 1u);
}

TEST(C16ToA16Transition, RefusesMalformedRequests) {
  const std::string prefix = "invalid graph: ";
  const std::string request =
      prefix + "C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM";
  const std::string incomplete = prefix + "C16 source blocks do not form complete aligned row shards";
  std::vector<BlockPlacement> missing_middle = patch_blocks();
  missing_middle.erase(missing_middle.begin() + 4);  // row block 0, column block 4
  std::vector<BlockPlacement> other_rows = patch_blocks();
  other_rows[3].rows = 15;
  std::vector<BlockPlacement> overlap = patch_blocks();
  overlap[0].column_start = 1000;
  std::vector<BlockPlacement> unaligned = {block(0, 0, 0, 16, 24)};
  std::vector<BlockPlacement> short_row = patch_blocks();
  short_row.erase(short_row.begin());  // row block 0 ends at 1024
  const std::vector<BlockPlacement> wide = {block(0, 0, 0, 16, 32768), block(0, 1, 0, 16, 32768)};
  const std::vector<BlockPlacement> big = {block(0, 0, 0, 128, 256)};

  struct Case {
    std::vector<BlockPlacement> blocks;
    C16ToA16RowShardConfig config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, kConfig, request},
      {patch_blocks(), {0x90000, 0xA0000, 0}, request},
      {patch_blocks(), {0x90000, 0xA0000, 1160}, request},
      {patch_blocks(), {0x90004, 0xA0000, 1152}, request},
      {patch_blocks(), {0xA0000, 0xA0000, 1152}, request},
      {missing_middle, kConfig, incomplete},
      {other_rows, kConfig, incomplete},
      {overlap, kConfig, incomplete},
      {unaligned, {0x90000, 0xA0000, 16}, incomplete},
      {short_row, kConfig, prefix + "C16 row shard covers 1024 columns, expected 1152"},
      {wide, {0x90000, 0xA0000, 16}, prefix + "row-shard column overflow"},
      {big, {0x90000, 0xB0000, 256}, prefix + "one row-shard block exceeds the exchange window"},
  };
  for (const Case& c : cases) {
    Schedule schedule = schedule_with_tiles(16);
    expect_compile_error([&] { append_c16_to_a16_row_shards(schedule, c.blocks, c.config); },
                         CompileError::Kind::Graph, c.error);
    EXPECT_TRUE(schedule.phases.empty());
  }

  // More row blocks than tiles: shard 1 would have no tile.
  Schedule one_tile = schedule_with_tiles(1);
  expect_compile_error([&] { append_c16_to_a16_row_shards(one_tile, patch_blocks(), kConfig); },
                       CompileError::Kind::Graph, prefix + "row-shard destination tile overflow");
}

TEST(C16ToA16Transition, PassesTheShardAllocationErrorOn) {
  Schedule schedule = schedule_with_tiles(4);
  occupy(schedule, 1, 0x90000, 0x8000);
  // Only live records from the first compute phase on count: this one ends before.
  occupy(schedule, 0, 0x90000, 0x10000, 0, 1);
  expect_compile_error(
      [&] {
        append_c16_to_a16_row_shards(schedule, patch_blocks(), {0x90000, 0x9A000, 1152});
      },
      CompileError::Kind::Memory, "SRAM allocation failed: no 36864-byte region in SRAM arena");
  // Shard 0 was placed before shard 1 failed; nothing was appended.
  EXPECT_EQ(schedule.allocations.size(), 3u);
  EXPECT_TRUE(schedule.phases.empty());
}

}  // namespace
}  // namespace ipu_compiler::rowwise

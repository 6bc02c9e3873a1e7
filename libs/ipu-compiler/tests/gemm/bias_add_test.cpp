// The blocked C16 bias add: resident bias blocks, staged copies, commands and
// their arguments, the refusals, and a multi-wave GEMM whose output holds two
// blocks of one column on a tile.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "appended_fixture.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;
using gemm_test::empty_schedule;
using gemm_test::push_home;
using test_support::expect_graph_error;
using test_support::expect_memory_error;

// The first test expects the bias block at 0xE7BB0 - 0x100 - 128, directly below the home it
// pushes at the top of this one arena.
const std::vector<SramRegion> kArenas = {SramRegion{0x88000, 0xE7BB0, true}};

// An output block with a home of its own on the tile.
BlockPlacement output(Schedule& schedule, std::uint16_t tile, std::uint16_t block_row,
                      std::uint16_t block_column, std::uint16_t rows = 16, std::uint16_t columns = 64) {
  // The placement's tensor is the id that is next before push_home runs.
  const TensorId tensor = schedule.allocations.next_tensor_id();
  // Each block row gets its own 0x2000-byte window, so two rows of one column on the same tile
  // never share an address; block row 1 starts at 0x62000.
  const std::uint32_t address = 0x60000 + std::uint32_t{block_row} * 0x2000;
  // FP16 output: 2 bytes per element, so the default 16 x 64 block takes 2048 bytes.
  push_home(schedule, tile, address, std::uint32_t{rows} * columns * 2);
  // Element offsets are block index times block size, so block (1, 0) has row_start 16. This is
  // the row_start the first test reads back from the command metadata.
  return BlockPlacement{.tensor = tensor,
                        .address = address,
                        .tile = tile,
                        .block_row = block_row,
                        .block_column = block_column,
                        .row_start = static_cast<std::uint16_t>(block_row * rows),
                        .rows = rows,
                        .column_start = static_cast<std::uint16_t>(block_column * columns),
                        .columns = columns};
}

// Row block r sits on tile 3 - r, so the bias block for column 0 lands on tile 3, the tile of
// block row 0.
TEST(BiasAdd, OneColumnBlockOnFourTilesGetsOneBiasBlockThreeTransfersAndFourCommands) {
  Schedule schedule = empty_schedule(4, 3);
  std::vector<BlockPlacement> outputs;
  for (std::uint16_t r = 0; r < 4; ++r)
    outputs.push_back(output(schedule, static_cast<std::uint16_t>(3 - r), r, 0));
  // This home at the arena's top is expected to push the bias block below it.
  push_home(schedule, 3, 0xE7BB0 - 0x100, 0x100, 5, 6);  // used later: avoided all the same

  const auto bias = append_bias_f16_c16_in_arenas(schedule, outputs, kArenas);
  ASSERT_EQ(bias.size(), 1u);
  // 128 bytes is one row of 64 FP16 values.
  EXPECT_EQ(bias[0], (BlockPlacement{.tensor = TensorId(6),
                                     .address = 0xE7BB0 - 0x100 - 128,
                                     .tile = 3,
                                     .block_row = 0,
                                     .block_column = 0,
                                     .row_start = 0,
                                     .rows = 1,
                                     .column_start = 0,
                                     .columns = 64}));
  const AllocationRecord& record = schedule.allocations.records().back();
  EXPECT_EQ(record.tensor, TensorId(6));
  EXPECT_TRUE(record.is_resident());
  EXPECT_EQ(record.bytes, 128u);

  // The bias add leaves an exchange at index 3 and a compute at index 4 after the phases already
  // in the schedule.
  ASSERT_EQ(schedule.phases.size(), 5u);
  const auto& transfers = schedule.phases[3].exchange().transfers;
  ASSERT_EQ(transfers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Tile 3 sends one copy to each other tile, in the order 2, 1, 0. Every copy lands at the same
    // staging address, 0x50000, on its destination.
    EXPECT_EQ(transfers[i], (Transfer{.staging = 0x50000,
                                      .tensor = TensorId(6),
                                      .bytes = 128,
                                      .source = 3,
                                      .destination = static_cast<std::uint16_t>(2 - i)}));
  }
  const auto& compute = schedule.phases[4].compute();
  // The operation number equals the compute phase's index, as in the GEMM phases.
  EXPECT_EQ(compute.operation, 4u);
  ASSERT_EQ(compute.commands.size(), 4u);
  // Command 1 is block row 1 on tile 2. It adds the bias in place: the output block is both the
  // first input and the output.
  const KernelCommand& first = *compute.commands[1];
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{outputs[1].tensor, TensorId(6)}));
  EXPECT_EQ(first.output, outputs[1].tensor);
  EXPECT_EQ(first.tile, 2);
  EXPECT_EQ(first.metadata, (std::map<std::string, std::string>{
                                {"label", "blocked bias add"}, {"row_start", "16"}, {"column_start", "0"}}));
  // The key values are the block's rows and columns.
  EXPECT_EQ(*first.key, (SpecializationKey{.values = {16, 64},
                                           .kernel = "add_bias_f16_c16",
                                           .family = "blocked-bias",
                                           .alignment = 8,
                                           .worker_count = 6}));
}

// Two blocks in different columns give each column its own bias block on that block's tile, so
// there is nothing to exchange.
TEST(BiasAdd, SplitsRowsOverTheWorkersAndLeavesTheExchangeEmptyOnOwnTiles) {
  Schedule schedule = empty_schedule(2);
  const std::vector<BlockPlacement> outputs = {output(schedule, 1, 0, 0, 30, 64),
                                               output(schedule, 0, 0, 1, 12, 32)};
  const auto bias = append_bias_f16_c16_in_arenas(schedule, outputs, kArenas);
  ASSERT_EQ(bias.size(), 2u);
  EXPECT_EQ(bias[1].tile, 0);
  EXPECT_TRUE(schedule.phases[0].exchange().transfers.empty());
  const auto& commands = schedule.phases[1].compute().commands;
  // The second argument's expected values match columns / 16 in the upper 16 bits and rows / 6
  // (the key's worker count) in the lower: 4 and 5 for 30 x 64, and 2 and 2 for 12 x 32.
  EXPECT_EQ(commands[0]->arguments, (std::vector<std::uint32_t>{30, 4 * 65536 + 5, 0}));
  EXPECT_EQ(commands[1]->arguments, (std::vector<std::uint32_t>{12, 2 * 65536 + 2, 0}));
}

TEST(BiasAdd, RefusesUnalignedRequestsBeforeChangingAnything) {
  Schedule schedule = empty_schedule(2);
  const BlockPlacement good = output(schedule, 0, 0, 0);
  const std::string message =
      "invalid graph: C16 bias add requires 16-column-aligned output blocks and aligned SRAM";
  // An 8-column block is not a multiple of 16.
  const std::vector<BlockPlacement> narrow = {good, output(schedule, 1, 1, 1, 16, 8)};
  // The first arena starts at 0x88004, which is not 8-byte aligned.
  const std::vector<SramRegion> misaligned = {SramRegion{0x88004, 0x90000, false},
                                              SramRegion{0x90000, 0xA0000, true}};
  const std::size_t records = schedule.allocations.size();
  expect_graph_error([&] { append_bias_f16_c16_in_arenas(schedule, std::vector{good}, misaligned); },
                     message);
  expect_graph_error([&] { append_bias_f16_c16_in_arenas(schedule, narrow, kArenas); }, message);
  // An empty arena list and an empty output list are refused with the same message as
  // misalignment.
  expect_graph_error([&] { append_bias_f16_c16_in_arenas(schedule, std::vector{good}, {}); }, message);
  expect_graph_error([&] { append_bias_f16_c16_in_arenas(schedule, {}, kArenas); }, message);
  // Every refusal happens before any record or phase is added.
  EXPECT_EQ(schedule.allocations.size(), records);
  EXPECT_TRUE(schedule.phases.empty());
}

TEST(BiasAdd, MissingColumnFailsAfterPlacingTheColumnsBeforeIt) {
  Schedule schedule = empty_schedule(2);
  // Column block 2 is absent, so the columns are 0, 1, 3.
  const std::vector<BlockPlacement> outputs = {output(schedule, 0, 0, 0), output(schedule, 1, 0, 1),
                                               output(schedule, 0, 0, 3)};
  const std::size_t records = schedule.allocations.size();
  expect_graph_error([&] { append_bias_f16_c16_in_arenas(schedule, outputs, kArenas); },
                     "invalid graph: C16 output has a missing column block");
  // Columns 0 and 1 keep the bias records made for them before the gap is found, but no phase is
  // appended.
  EXPECT_EQ(schedule.allocations.size(), records + 2);
  EXPECT_TRUE(schedule.phases.empty());
}

TEST(BiasAdd, StagingBeyondTheExchangeWindowFails) {
  // Five 8 KiB bias rows for tile 1 need 40 KiB of its 32 KiB window.
  Schedule schedule = empty_schedule(2);
  std::vector<BlockPlacement> outputs;
  // Each block is 1 row x 4096 columns, so one bias row is 8192 bytes. Tile 0 holds row block 0 of
  // all five columns, and tile 1 holds row block 1 of all five.
  for (std::uint16_t c = 0; c < 5; ++c) outputs.push_back(output(schedule, 0, 0, c, 1, 4096));
  for (std::uint16_t c = 0; c < 5; ++c) outputs.push_back(output(schedule, 1, 1, c, 1, 4096));
  expect_memory_error([&] { append_bias_f16_c16_in_arenas(schedule, outputs, kArenas); },
                      "SRAM allocation failed: C16 bias staging exhausts tile 1 exchange window");
}

TEST(BiasAdd, SendsABiasBlockOncePerTileWhenOneTileHoldsTwoBlocksOfItsColumn) {
  // 4 row blocks x 4 column blocks on 8 tiles: two waves, and output block
  // (r, c) shares its tile with (r + 2, c).
  Schedule schedule = empty_schedule(8);
  // 48 rows in blocks of 12 and 128 columns in blocks of 32 give 16 jobs on 8 tiles.
  BlockedGemmPlan plan = plan_blocked_gemm(config(48, 32, 128, 32, 16, 12, 8));
  gemm_test::splice(schedule, plan);
  // With four column blocks per row, index 8 is block (2, 0), which lands on block (0, 0)'s tile.
  ASSERT_EQ(plan.output_blocks[0].tile, plan.output_blocks[8].tile);
  // The bias exchange goes at the current phase count, and its compute at the index after it.
  const std::size_t bias_phase = schedule.phases.size();
  const auto bias = append_bias_f16_c16_in_arenas(schedule, plan.output_blocks, kArenas);
  ASSERT_EQ(bias.size(), 4u);

  const auto& transfers = schedule.phases[bias_phase].exchange().transfers;
  // Each column's 4 blocks lie on 2 tiles besides the bias block's own.
  std::size_t remote_pairs = 0;
  // Counts every output block that is not on its column's bias tile. The exchange must be smaller
  // than this, because a tile holding two blocks of a column receives one copy.
  for (const BlockPlacement& block : plan.output_blocks)
    remote_pairs += block.tile != bias[block.block_column].tile;
  EXPECT_LT(transfers.size(), remote_pairs);
  ASSERT_NO_THROW(validate_allocations(schedule));
  const auto programs = lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  // Both blocks of column 0 on the shared tile read the one staged copy.
  const std::uint16_t shared = plan.output_blocks[8].tile;
  std::vector<std::uint32_t> bias_reads;
  for (const auto& step : programs[shared].steps) {
    const auto* compute = std::get_if<LoweredComputeCommand>(&step);
    // Picks the bias commands of column 0 on the shared tile and records the address each one
    // reads its bias from.
    if (compute && compute->phase == bias_phase + 1 && compute->command->inputs[1] == bias[0].tensor) {
      bias_reads.push_back(compute->input_addresses[1]);
    }
  }
  ASSERT_EQ(bias_reads.size(), 2u);
  EXPECT_EQ(bias_reads[0], bias_reads[1]);
}

}  // namespace
}  // namespace ipu_compiler

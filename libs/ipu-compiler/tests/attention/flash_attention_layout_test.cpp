// Block sizing, task and key/value placement and the errors of the planner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::attention {
namespace {

using test::config_of;
using test::error_text;

TEST(FlashAttentionPlan, SearchesQueryBlocksAndPlacesOneTaskPerTile) {
  // 27 rows, 16 heads of dimension 64, 64 tiles: three query blocks of 9
  // rows per head, 48 tasks, one key block of 27 rows per head.
  const FlashAttentionPlan plan = plan_flash_attention(config_of(1, 27, 16, 64, 64));
  // The block size comes from the query block search, because the config sets none.
  EXPECT_EQ(plan.query_block_rows, 9);
  // 16 heads * 3 query blocks = 48 tasks, each alone on tiles 0..47.
  ASSERT_EQ(plan.tasks.size(), 48u);
  EXPECT_EQ(plan.head_dimension, 64);
  EXPECT_EQ(plan.padded_head_dimension, 64);
  EXPECT_EQ(plan.key_block_rows, 27);
  // The 27 key rows round up to 32 columns.
  EXPECT_EQ(plan.key_block_columns, 32);
  ASSERT_EQ(plan.key_value_blocks.size(), 16u);
  for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
    const AttentionTaskPlacement& task = plan.tasks[t];
    EXPECT_EQ(task.tile, t);
    EXPECT_EQ(task.head, t / 3);
    EXPECT_EQ(task.query_row_start, (t % 3) * 9);
    EXPECT_EQ(task.query_rows, 9);
    // Each task takes five consecutive tensor ids. The key/value ids start after all 48 * 5 task
    // ids, two per block.
    EXPECT_EQ(task.query, TensorId{5 * t});
    EXPECT_EQ(task.output, TensorId{5 * t + 4});
    EXPECT_EQ(task.scores_address, 0x80000u);
  }
  // Each head's single key block lives on the tile of its first task.
  for (std::size_t j = 0; j < plan.key_value_blocks.size(); ++j) {
    const AttentionKeyValuePlacement& block = plan.key_value_blocks[j];
    EXPECT_EQ(block.head, j);
    // Tile 3j is the tile of head j's first task.
    EXPECT_EQ(block.tile, 3 * j);
    EXPECT_EQ(block.key, TensorId{5 * 48 + 2 * j});
    EXPECT_EQ(block.value, TensorId{5 * 48 + 2 * j + 1});
    // 32 key columns * D = 64 * 2 bytes.
    EXPECT_EQ(block.bytes, 32u * 64 * 2);
    EXPECT_EQ(block.key_rows, 27);
  }
  EXPECT_EQ(plan.schedule.tile_count, 64);
}

TEST(FlashAttentionPlan, LaysOutTaskRegionsAndBlocksOnTheTileCursor) {
  // Task 0 of 9 rows, d = D = 64, C = 32, from 0x88000: query 1152 bytes,
  // accumulator 9 * (256 + 8), weights 9 * (64 + 8), output 1152; then the
  // head's K and V blocks of 4096 bytes each.
  const FlashAttentionPlan plan = plan_flash_attention(config_of(1, 27, 16, 64, 64));
  const AttentionTaskPlacement& task = plan.tasks[0];
  EXPECT_EQ(task.query_address, 0x88000u);
  // Accumulator rows are 4 bytes per value over d plus 8: 9 * 264 = 2376 = 0x948.
  EXPECT_EQ(task.accumulator_address, 0x88480u);
  // Weights take 9 * (2 * C + 8) = 9 * 72 bytes with C = 32.
  EXPECT_EQ(task.weights_address, 0x88DC8u);
  EXPECT_EQ(task.output_address, 0x89050u);
  const AttentionKeyValuePlacement& block = plan.key_value_blocks[0];
  EXPECT_EQ(block.key_address, 0x894D0u);
  EXPECT_EQ(block.value_address, 0x8A4D0u);
  // Tile 0 holds task 0 plus head 0's K and V: 0x14D0 + 2 * 0x1000 bytes.
  EXPECT_EQ(plan.schedule.peak_sram_by_tile.at(0), 0x8B4D0u - 0x88000u);
  // Tile 1 holds only its task, since head 0's blocks sit on tile 0.
  EXPECT_EQ(plan.schedule.peak_sram_by_tile.at(1), 0x894D0u - 0x88000u);
  // Tiles without tasks or blocks have no entry.
  EXPECT_FALSE(plan.schedule.peak_sram_by_tile.contains(48));
}

TEST(FlashAttentionPlan, AlignsKeyValueBlocksAfterAnOddSizedOutput) {
  // 7 rows of d = 6 (D = 16, C = 16): the output takes 84 bytes, so the K
  // block that follows on the same tile starts at the next multiple of 8.
  FlashAttentionConfig config = config_of(1, 7, 1, 6, 8);
  config.query_block_rows = 7;
  const FlashAttentionPlan plan = plan_flash_attention(config);
  const AttentionTaskPlacement& task = plan.tasks.at(0);
  // The query is padded to D columns: 7 * 16 * 2 = 224 bytes.
  EXPECT_EQ(task.accumulator_address - task.query_address, 7u * 16 * 2);
  EXPECT_EQ(task.weights_address - task.accumulator_address, 7u * (4 * 6 + 8));
  EXPECT_EQ(task.output_address - task.weights_address, 7u * (2 * 16 + 8));
  const AttentionKeyValuePlacement& block = plan.key_value_blocks.at(0);
  EXPECT_EQ(block.tile, 0);
  // The output is 7 * 6 * 2 = 84 bytes over d. It rounds up to 88 before the K block.
  EXPECT_EQ(block.key_address, task.output_address + 88);
  // Each block is C rows * D columns * 2 bytes = 512.
  EXPECT_EQ(block.value_address, block.key_address + 16 * 16 * 2);
}

TEST(FlashAttentionPlan, QueryRowsDefaultToTheSequenceAndClampTheBlock) {
  FlashAttentionConfig config = config_of(2, 12, 2, 64, 64);
  // A query_rows of 0 falls back to the 12-row sequence. The requested 40-row block is cut to 12.
  config.query_rows = 0;
  config.query_block_rows = 40;
  const FlashAttentionPlan plan = plan_flash_attention(config);
  EXPECT_EQ(plan.query_block_rows, 12);
  ASSERT_EQ(plan.tasks.size(), 4u);  // batch-major, then head
  EXPECT_EQ(plan.tasks[1].batch, 0);
  EXPECT_EQ(plan.tasks[1].head, 1);
  EXPECT_EQ(plan.tasks[2].batch, 1);
  EXPECT_EQ(plan.tasks[2].head, 0);
  EXPECT_EQ(plan.tasks[3].query_rows, 12);
}

TEST(FlashAttentionPlan, SingleRowSequencePlansOneRowPerHead) {
  // One row per head still needs one task per head, filling all 16 tiles.
  FlashAttentionConfig config = config_of(1, 1, 16, 64, 16);
  config.query_rows = 0;
  const FlashAttentionPlan plan = plan_flash_attention(config);
  ASSERT_EQ(plan.tasks.size(), 16u);
  EXPECT_EQ(plan.tasks[15].query_rows, 1);
  EXPECT_EQ(plan.key_block_rows, 1);
  // A single key row still takes a 16-column block.
  EXPECT_EQ(plan.key_block_columns, 16);
}

TEST(FlashAttentionPlan, SpreadsBlocksOfSingleTaskHeadsOverAllTiles) {
  // One task per head (12 rows, block 12), 40 key rows in blocks of 16 (three
  // blocks), two batches of two heads on 8 tiles: block j of (b, h) goes to
  // ((b * 2 + h) * 3 + j) mod 8.
  FlashAttentionConfig config = config_of(2, 12, 2, 64, 8);
  config.sequence_length = 40;
  config.query_block_rows = 12;
  config.key_block_rows = 16;
  const FlashAttentionPlan plan = plan_flash_attention(config);
  ASSERT_EQ(plan.key_value_blocks.size(), 12u);
  std::vector<std::uint16_t> tiles;
  for (const AttentionKeyValuePlacement& block : plan.key_value_blocks) tiles.push_back(block.tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}));
  // With a 16-row limit, the 40 rows split into three blocks of 14, 13 and 13, starting at 0, 14
  // and 27.
  EXPECT_EQ(plan.key_value_blocks[2].key_row_start, 27);  // 14, 13, 13 rows
  EXPECT_EQ(plan.key_value_blocks[2].key_rows, 13);
}

TEST(FlashAttentionPlan, DealsBlocksOfMultiTaskHeadsToTheirTaskTiles) {
  // Two heads with three tasks each and five key blocks: head 1's blocks go
  // to its tasks' tiles 3, 4, 5, 3, 4.
  FlashAttentionConfig config = config_of(1, 27, 2, 64, 6);
  config.sequence_length = 80;
  config.key_block_rows = 16;
  const FlashAttentionPlan plan = plan_flash_attention(config);
  ASSERT_EQ(plan.tasks.size(), 6u);
  ASSERT_EQ(plan.key_value_blocks.size(), 10u);
  std::vector<std::uint16_t> tiles;
  // Blocks 5 to 9 are head 1's.
  for (std::size_t j = 5; j < 10; ++j) tiles.push_back(plan.key_value_blocks[j].tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{3, 4, 5, 3, 4}));
}

TEST(FlashAttentionPlan, HeadDimension64AllowsKeyBlocksOf128Rows) {
  FlashAttentionConfig config = config_of(1, 200, 1, 64, 64);
  config.key_block_rows = 128;
  EXPECT_EQ(plan_flash_attention(config).key_block_columns, 128);
  // One row past the limit is rejected for D = 64.
  config.key_block_rows = 129;
  EXPECT_EQ(error_text<CompileError>([&] { plan_flash_attention(config); }),
            "invalid graph: attention key blocks may contain at most 128 rows for head "
            "dimension 64");
}

TEST(FlashAttentionPlan, AcceptsDataEndingExactlyAtTheLimit) {
  FlashAttentionConfig config = config_of(1, 27, 16, 64, 64);
  // The limit is inclusive: data ending exactly at tile 0's end (0x8B4D0) passes, and one byte
  // less fails.
  config.data_limit = 0x8B4D0;  // tile 0's end
  EXPECT_NO_THROW(plan_flash_attention(config));
  config.data_limit = 0x8B4CF;
  EXPECT_EQ(error_text<CompileError>([&] { plan_flash_attention(config); }),
            "SRAM allocation failed: attention data exhausts tile 0: 0x8b4d0 exceeds 0x8b4cf");
}

TEST(FlashAttentionPlan, RejectsMalformedAndOversizedShapes) {
  const std::string shape =
      "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned "
      "memory";
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*edit)(FlashAttentionConfig&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"zero batch", [](FlashAttentionConfig& c) { c.batch = 0; }, shape},
      {"zero sequence", [](FlashAttentionConfig& c) { c.sequence_length = 0; }, shape},
      {"zero hidden", [](FlashAttentionConfig& c) { c.hidden_size = 0; }, shape},
      {"zero heads", [](FlashAttentionConfig& c) { c.heads = 0; }, shape},
      {"zero tiles", [](FlashAttentionConfig& c) { c.tile_count = 0; }, shape},
      {"three query rows", [](FlashAttentionConfig& c) { c.query_rows = 3; }, shape},
      {"heads not dividing", [](FlashAttentionConfig& c) { c.hidden_size = 1025; }, shape},
      {"base at limit", [](FlashAttentionConfig& c) { c.data_limit = c.data_base; }, shape},
      {"unaligned base", [](FlashAttentionConfig& c) { c.data_base += 4; }, shape},
      {"odd head dimension", [](FlashAttentionConfig& c) { c.hidden_size = 16 * 63; },
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"fewer tiles than heads", [](FlashAttentionConfig& c) { c.tile_count = 15; },
       "invalid graph: attention needs at least 16 tiles, one for each batch/head"},
      {"explicit blocks beyond the tiles", [](FlashAttentionConfig& c) { c.query_block_rows = 6; },
       "invalid graph: attention needs 80 query tasks but only 64 tiles are available; increase "
       "query_block_rows"},
      {"key row beyond one transfer", [](FlashAttentionConfig& c) { c.hidden_size = 16 * 528; },
       "invalid graph: one attention key row exceeds the exchange limit"},
      {"score block beyond interleaved SRAM",
       [](FlashAttentionConfig& c) {
         // One head with a single 300 by 300 score block on tile 0.
         c.query_rows = 300;
         c.sequence_length = 300;
         c.heads = 1;
         c.hidden_size = 64;
         c.query_block_rows = 300;
       },
       "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
      {"address beyond 32 bits",
       [](FlashAttentionConfig& c) {
         // The base is only 0xFF bytes below 2^32, so laying out task 0 overflows.
         c.data_base = 0xFFFFFF00;
         c.data_limit = 0xFFFFFFFF;
       },
       "SRAM allocation failed: attention allocation overflow"},
      {"data beyond the limit", [](FlashAttentionConfig& c) { c.data_limit = 0x89000; },
       "SRAM allocation failed: attention data exhausts tile 0: 0x8b4d0 exceeds 0x89000"},
  };
  for (const Case& c : cases) {
    // Every case edits the same valid 27-row, 16-head config, so its single edit is the only
    // defect.
    FlashAttentionConfig config = config_of(1, 27, 16, 64, 64);
    c.edit(config);
    EXPECT_EQ(error_text<CompileError>([&] { plan_flash_attention(config); }), c.expected) << c.name;
  }
}

TEST(Allocate, AlignsTheCursorAndKeepsItOnOverflow) {
  std::uint32_t cursor = 0x1003;
  // 0x1003 aligns up to 0x1008. The cursor then moves 0x20 past it.
  EXPECT_EQ(allocate(cursor, 0x20), 0x1008u);
  EXPECT_EQ(cursor, 0x1028u);
  cursor = 0xFFFFFFF1;
  // 0xFFFFFFF1 aligns to 0xFFFFFFF8. Adding 8 reaches 2^32.
  EXPECT_EQ(error_text<CompileError>([&] { allocate(cursor, 8); }),
            "SRAM allocation failed: attention allocation overflow");
  // After the throw, the cursor holds the aligned value, not its starting value.
  EXPECT_EQ(cursor, 0xFFFFFFF8u);
  cursor = 0xFFFFFFF9;  // aligning itself leaves 32 bits
  EXPECT_EQ(error_text<CompileError>([&] { allocate(cursor, 0); }),
            "SRAM allocation failed: attention allocation overflow");
}

}  // namespace
}  // namespace ipu_compiler::attention

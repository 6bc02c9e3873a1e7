// The output gather: shard placement, waves of heads, unpack kernels, the
// end of the task outputs, its errors, and the vision tower's whole layer
// from row-sharded Q/K/V through the gather to validation and lowering.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/attention_gather.hpp"
#include "ipu_compiler/attention/row_sharded_attention.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "row_shard_fixture.hpp"

namespace ipu_compiler::attention {
namespace {

using test::RowShardPlacement;

// A parent schedule holding row-sharded Q, K and V, and the flash-attention plan built over them.
struct Layer {
  Schedule parent;
  std::vector<RowShardPlacement> query, key, value;
  FlashAttentionPlan plan;
};

// `rows` rows of `heads` heads of dimension `d`, Q/K/V in shards of
// `shard_rows` rows spread over the tiles, at the top of the data window
// (Q highest, then K, then V).
Layer append_layer(std::uint16_t rows, std::uint16_t heads, std::uint16_t d, std::uint16_t tiles,
                   std::uint16_t shard_rows, std::uint16_t query_block_rows = 0) {
  Layer layer;
  layer.parent = test::parent_of(tiles);
  const auto columns = static_cast<std::uint16_t>(heads * d);
  const std::uint32_t bytes = std::uint32_t{shard_rows} * columns * 2;
  // Shard i of a matrix goes to tile (offset + 3i) mod tiles, so Q, K and V start on tiles 0, 1
  // and 2.
  const auto tile_at = [tiles](std::size_t offset) {
    return [tiles, offset](std::size_t i) { return static_cast<std::uint16_t>((offset + 3 * i) % tiles); };
  };
  const auto top = [bytes](std::uint32_t matrix) {
    // Every shard of a matrix gets the same address, matrix shard sizes below the window end. For
    // example, 8-row shards of 128 columns (2048 bytes) put Q at 0xE7800.
    return [bytes, matrix](std::size_t) { return 0xE8000 - matrix * bytes; };
  };
  layer.query = test::add_shards(layer.parent, rows, columns, shard_rows, tile_at(0), top(1));
  layer.key = test::add_shards(layer.parent, rows, columns, shard_rows, tile_at(1), top(2));
  layer.value = test::add_shards(layer.parent, rows, columns, shard_rows, tile_at(2), top(3));
  FlashAttentionConfig config = test::config_of(1, rows, heads, d, tiles);
  config.query_rows = 0;
  config.query_block_rows = query_block_rows;
  layer.plan = append_flash_attention_from_a16_qkv_in_arenas(layer.parent, layer.query, layer.key,
                                                             layer.value, config, test::kDataArenas);
  return layer;
}

TEST(AttentionGather, GathersHeadsIntoRowShardsOnATaskTile) {
  // 24 rows, 2 heads of 64: 4 tasks (2 query blocks of 12 rows per head).
  Layer layer = append_layer(24, 2, 64, 8, 8, 12);
  ASSERT_EQ(layer.plan.tasks.size(), 4u);
  const std::size_t before = layer.parent.phases.size();
  const auto shards =
      append_flash_attention_to_a16_row_shards_in_arenas(layer.parent, layer.plan, test::kDataArenas);
  ASSERT_EQ(shards.size(), 2u);
  // 2 heads of 12 x 64 x 2 = 1536 bytes fit one wave.
  ASSERT_EQ(layer.parent.phases.size(), before + 2);
  // Shard g covers query block g. The test takes that block's tasks to be tasks[g] for head 0 and
  // tasks[2 + g] for head 1.
  for (std::size_t g = 0; g < 2; ++g) {
    const RowShardPlacement& shard = shards[g];
    EXPECT_EQ(shard.row_start, 12 * g);
    EXPECT_EQ(shard.rows, 12);
    EXPECT_EQ(shard.columns, 128);
    // The shard lies on the tile of one of its tasks (head 0 or 1).
    const auto& head0 = layer.plan.tasks[g];
    const auto& head1 = layer.plan.tasks[2 + g];
    EXPECT_TRUE(shard.tile == head0.tile || shard.tile == head1.tile);
  }
  const auto& transfers = layer.parent.phases[before].exchange().transfers;
  EXPECT_EQ(transfers.size(), 2u);  // one head per group moves
  for (const Transfer& transfer : transfers) EXPECT_EQ(transfer.bytes, 12u * 64 * 2);
  const Phase::Compute& compute = layer.parent.phases[before + 1].compute();
  // There are four commands for two shards. commands[1] must unpack 12 rows of a 64-column head
  // into shard 0 on shard 0's tile.
  ASSERT_EQ(compute.commands.size(), 4u);
  const KernelCommand& unpack = *compute.commands[1];
  EXPECT_EQ(unpack.key->kernel, "attention_unpack_head_f16");
  EXPECT_EQ(unpack.key->family, "head-1-rows-0");
  EXPECT_EQ(unpack.key->values, (std::vector<std::uint64_t>{12, 64}));
  EXPECT_EQ(unpack.arguments, (std::vector<std::uint32_t>{12, 64}));
  EXPECT_EQ(unpack.output, shards[0].tensor);
  EXPECT_EQ(unpack.tile, shards[0].tile);
  EXPECT_EQ(unpack.metadata, (std::map<std::string, std::string>{
                                 {"label", "gather attention heads"}, {"row_start", "0"}, {"rows", "12"}}));
  EXPECT_EQ(compute.operation, before + 1);
  // The task outputs end with the gather; the shards stay live.
  for (const AttentionTaskPlacement& task : layer.plan.tasks) {
    // Each task output is live at the compute phase (before + 1) but not after it, so the gather
    // is its last use.
    EXPECT_FALSE(layer.parent.allocations.is_live_at(task.output, task.tile, before + 2));
    EXPECT_TRUE(layer.parent.allocations.is_live_at(task.output, task.tile, before + 1));
  }
  EXPECT_NO_THROW(validate_allocations(layer.parent));
  EXPECT_NO_THROW(lower_tile_programs_for_codegen(layer.parent, ipu_exchange::Topology::c600()));
}

// Task i writes output tensor 10 + i on tile i for the given head, with rows query rows.
FlashAttentionPlan gather_plan(std::vector<std::uint16_t> heads, std::uint16_t rows, std::uint16_t d) {
  FlashAttentionPlan plan;
  plan.head_dimension = d;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    AttentionTaskPlacement task;
    task.output = TensorId{10 + i};
    task.head = heads[i];
    task.query_rows = rows;
    task.tile = static_cast<std::uint16_t>(i);
    plan.tasks.push_back(task);
  }
  return plan;
}

TEST(AttentionGather, Errors) {
  struct Case {
    const char* name;
    FlashAttentionPlan plan;
    std::vector<SramRegion> arenas;
    std::uint16_t tiles;
    std::string message;
  };
  FlashAttentionPlan two_groups = gather_plan({0, 0}, 8, 64);
  // Two head-0 tasks starting at rows 0 and 8 form two row groups. With only one tile, the second
  // 8 × 64 × 2 = 1024-byte shard has no distinct tile to go to.
  two_groups.tasks[1].query_row_start = 8;
  // A single head of 300 rows needs 300 × 64 × 2 = 38400 bytes. Heads {0, 2, 2} leave head 1
  // uncovered.
  const std::vector<Case> cases = {
      {"no tasks", FlashAttentionPlan{}, test::kDataArenas, 4,
       "invalid graph: attention output gather requires tasks and an aligned SRAM arena"},
      {"unaligned arena",
       gather_plan({0}, 8, 64),
       {{0x88004, 0xE8000, false}},
       4,
       "invalid graph: attention output gather requires tasks and an aligned SRAM arena"},
      {"hidden size", gather_plan({1000}, 8, 72), test::kDataArenas, 4,
       "invalid graph: attention hidden size overflow"},
      {"missing head", gather_plan({0, 2, 2}, 8, 64), test::kDataArenas, 4,
       "invalid graph: attention output has incomplete head coverage"},
      {"head too large", gather_plan({0}, 300, 64), test::kDataArenas, 4,
       "invalid graph: one attention head row shard is 38400 bytes, larger than the exchange "
       "window"},
      {"no distinct tile", two_groups, test::kDataArenas, 1,
       "SRAM allocation failed: no distinct tile can hold a 1024-byte attention output shard"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh schedule of its own tile count, so cases do not affect one another.
    Schedule parent = test::parent_of(c.tiles);
    EXPECT_EQ(test::error_text<CompileError>(
                  [&] { append_flash_attention_to_a16_row_shards_in_arenas(parent, c.plan, c.arenas); }),
              c.message)
        << c.name;
  }
}

TEST(AttentionGather, VisionTowerLayerValidatesAndLowers) {
  // 729 rows, 16 heads of dimension 72 on 1472 tiles, Q/K/V in 16-row shards.
  Layer layer = append_layer(729, 16, 72, 1472, 16);
  // 729 rows fall into 81 query blocks per head, giving one task per block for each of the 16
  // heads.
  EXPECT_EQ(layer.plan.tasks.size(), 16u * 81);
  const auto shards =
      append_flash_attention_to_a16_row_shards_in_arenas(layer.parent, layer.plan, test::kDataArenas);
  ASSERT_EQ(shards.size(), 81u);
  std::uint32_t rows = 0;
  // The shards must cover all 729 rows in order without gaps, each with the full 16 × 72 = 1152
  // columns.
  for (const RowShardPlacement& shard : shards) {
    EXPECT_EQ(shard.row_start, rows);
    EXPECT_EQ(shard.columns, 1152);
    rows += shard.rows;
  }
  EXPECT_EQ(rows, 729u);
  ASSERT_NO_THROW(validate_allocations(layer.parent));
  const auto programs = lower_tile_programs_for_codegen(layer.parent, ipu_exchange::Topology::c600());
  // Lowering yields a program for each of the schedule's 1472 tiles.
  EXPECT_EQ(programs.size(), 1472u);
}

}  // namespace
}  // namespace ipu_compiler::attention

// The row-sharded appender: shard checks, the phases and lifetimes it
// produces, the retry with fewer query blocks, and the relocation against
// everything live from the first pack phase on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

// Two heads of dimension 64, 16 rows, on 8 tiles; Q in three shards, K and V
// in two each, all below the data window.
struct SmallLayer {
  Schedule parent = test::parent_of(8);
  FlashAttentionConfig config = test::config_of(1, 16, 2, 64, 8);
  std::vector<RowShardPlacement> query, key, value;

  SmallLayer() {
    query = test::add_shards(
        parent, 16, 128, 6, [](std::size_t i) { return std::uint16_t(5 + i); },
        [](std::size_t) { return 0x60000u; });
    key = test::add_shards(
        parent, 16, 128, 8, [](std::size_t i) { return std::uint16_t(4 + i); },
        [](std::size_t) { return 0x62000u; });
    value = test::add_shards(
        parent, 16, 128, 8, [](std::size_t i) { return std::uint16_t(6 + i); },
        [](std::size_t) { return 0x64000u; });
  }

  FlashAttentionPlan append() {
    return append_flash_attention_from_a16_qkv_in_arenas(parent, query, key, value, config,
                                                         test::kDataArenas);
  }
};

const AllocationRecord& home_of(const Schedule& schedule, TensorId tensor) {
  for (const AllocationRecord& record : schedule.allocations) {
    if (record.tensor == tensor && record.kind.is_home()) return record;
  }
  throw std::runtime_error("no home");
}

TEST(RowShardedAttention, AppendsPackPhasesAndEndsEverySourceWithItsOwn) {
  SmallLayer layer;
  const FlashAttentionPlan plan = layer.append();
  const Schedule& parent = layer.parent;
  // 2 parent phases, 3 pack phase pairs (L = 2, n = 4, k = 6, v = 8), then
  // the plan's 2W + 1 phases.
  const std::size_t plan_phases = parent.phases.size() - 8;
  EXPECT_EQ(plan_phases % 2, 1u);
  EXPECT_EQ(parent.phases[3].compute().commands[0]->key->kernel, "attention_pack_query_f16");
  EXPECT_EQ(parent.phases[5].compute().commands[0]->key->kernel, "attention_pack_key_f16");
  EXPECT_EQ(parent.phases[7].compute().commands[0]->key->kernel, "attention_pack_value_f16");
  for (std::size_t p = 1; p < parent.phases.size(); p += 2) {
    EXPECT_EQ(parent.phases[p].compute().operation, p);
  }

  // A Q shard is live through the Q pack phases only, K and V through theirs.
  const RowShardPlacement& q = layer.query[0];
  EXPECT_TRUE(parent.allocations.is_live_at(q.tensor, q.tile, 3));
  EXPECT_FALSE(parent.allocations.is_live_at(q.tensor, q.tile, 4));
  EXPECT_EQ(home_of(parent, layer.key[0].tensor).live_until, 6u);
  EXPECT_EQ(home_of(parent, layer.value[1].tensor).live_until, 8u);

  // The plan's tensors follow the parent's (shards 1..7, aliases after the
  // plan's own ids); destination blocks are reserved from their first pack
  // compute phase, outputs stay live.
  EXPECT_EQ(plan.tasks[0].query, TensorId{8});
  EXPECT_EQ(home_of(parent, plan.tasks[0].query).live_from, 3u);
  EXPECT_EQ(home_of(parent, plan.key_value_blocks[0].key).live_from, 5u);
  EXPECT_EQ(home_of(parent, plan.key_value_blocks[0].value).live_from, 7u);
  EXPECT_EQ(home_of(parent, plan.tasks[0].accumulator).live_from, 8u);
  EXPECT_EQ(home_of(parent, plan.tasks[1].output).live_until, kOpenEnd);
  EXPECT_TRUE(plan.schedule.peak_sram_by_tile.empty());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    EXPECT_GE(task.query_address, 0x88000u);
    EXPECT_EQ(home_of(parent, task.query).address, task.query_address);
  }
  EXPECT_NO_THROW(validate_allocations(parent));
}

TEST(RowShardedAttention, ShardChecks) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> query, key, value;
    std::string message;
  };
  SmallLayer layer;
  auto short_key = layer.key;
  short_key[1].rows = 7;
  auto short_value = layer.value;
  short_value[1].rows = 7;
  auto split_value = layer.value;
  split_value[0].rows = 6;
  split_value[1].row_start = 6;
  split_value[1].rows = 10;
  auto narrow = layer.query;
  narrow[2].columns = 64;
  const std::vector<Case> cases = {
      {"no query",
       {},
       layer.key,
       layer.value,
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V "
       "shards"},
      {"unpaired",
       layer.query,
       layer.key,
       {layer.value[0]},
       "invalid graph: row-sharded FlashAttention composition requires matching non-empty Q/K/V "
       "shards"},
      {"key rows", layer.query, short_key, short_value,
       "invalid graph: row-sharded query layout does not match the attention configuration"},
      {"query columns", narrow, layer.key, layer.value,
       "invalid graph: row-sharded query layout does not match the attention configuration"},
      {"different splits", layer.query, layer.key, split_value,
       "invalid graph: row-sharded K/V layouts do not match the attention configuration"},
  };
  for (const Case& c : cases) {
    Schedule parent = layer.parent;
    EXPECT_EQ(test::error_text<CompileError>([&] {
                append_flash_attention_from_a16_qkv_in_arenas(parent, c.query, c.key, c.value, layer.config,
                                                              test::kDataArenas);
              }),
              c.message)
        << c.name;
  }
  // Three Q shards against two K/V pairs with matching row sums pass.
  EXPECT_NO_THROW(layer.append());
}

TEST(RowShardedAttention, FailedBalancingRetriesWithFewerSearchedQueryBlocks) {
  // Tiles 4..7 are full: 8 tasks (4 per head) and then 6 cannot be matched;
  // 2 blocks per head (4 tasks) can. The retry keeps going because the
  // caller asked for a search, whatever the earlier retries tried.
  SmallLayer layer;
  for (std::uint16_t tile = 4; tile < 8; ++tile) {
    test::push_home(layer.parent, layer.parent.allocations.next_tensor_id(), tile, 0x88000, 0xE8000 - 0x88000,
                    0);
  }
  const Schedule before = layer.parent;
  const FlashAttentionPlan plan = layer.append();
  EXPECT_EQ(plan.query_block_rows, 8);
  EXPECT_EQ(plan.tasks.size(), 4u);
  for (const AttentionTaskPlacement& task : plan.tasks) EXPECT_LT(task.tile, 4);
  EXPECT_NO_THROW(validate_allocations(layer.parent));

  // An explicit block size returns the first failure.
  layer.parent = before;
  layer.config.query_block_rows = 4;
  EXPECT_TRUE(test::error_text<CompileError>([&] { layer.append(); })
                  .starts_with("SRAM allocation failed: attention bundle matching cannot place "
                               "logical tile"));
}

// One tile, one head of 16 rows: the plan's accumulator (4224 bytes) goes to
// the bottom of the data window and its query block (2048 bytes) right above,
// at 0x89080, where a K shard lies that the K pack phases still read.
TEST(RowShardedAttention, RelocationAvoidsSourcesLiveInEarlierPackPhases) {
  FlashAttentionConfig config = test::config_of(1, 16, 1, 64, 1);
  Schedule parent = test::parent_of(1);
  for (int i = 0; i < 6; ++i) parent.phases.emplace_back(Phase::Exchange{});
  test::push_home(parent, TensorId{1}, 0, 0x89080, 2048, 1, 6);  // read until phase 6
  FlashAttentionPlan plan = plan_flash_attention(config);
  FlashAttentionPlan from_phase_count = plan;
  // Placed against what is live after the pack phases only, the query block
  // would share the K shard's bytes in phases 3..5, where it is reserved.
  relocate_appended_attention(parent, from_phase_count, test::kDataArenas);
  EXPECT_EQ(from_phase_count.tasks[0].query_address, 0x89080u);
  relocate_appended_attention(parent, plan, test::kDataArenas, 3);
  const std::uint32_t query = plan.tasks[0].query_address;
  EXPECT_TRUE(query + 2048 <= 0x89080u || query >= 0x89080u + 2048) << std::hex << query;

  // The whole append with the K shard there validates.
  Schedule layer = test::parent_of(1);
  const auto at = [](std::uint32_t address) { return [address](std::size_t) { return address; }; };
  const auto tile0 = [](std::size_t) { return std::uint16_t{0}; };
  const auto q = test::add_shards(layer, 16, 64, 16, tile0, at(0x60000));
  const auto k = test::add_shards(layer, 16, 64, 16, tile0, at(0x89080));
  const auto v = test::add_shards(layer, 16, 64, 16, tile0, at(0x61000));
  const FlashAttentionPlan appended =
      append_flash_attention_from_a16_qkv_in_arenas(layer, q, k, v, config, test::kDataArenas);
  EXPECT_NE(appended.tasks[0].query_address, 0x89080u);
  EXPECT_NO_THROW(validate_allocations(layer));
}

// A caller that reads Q, K and V back keeps them: the appender leaves their
// homes open, and neither the plan nor the gather places anything over them.
TEST(RowShardedAttention, KeptSourcesStayLiveAndNothingIsPlacedOverThem) {
  const FlashAttentionConfig config = test::config_of(1, 16, 2, 64, 8);
  const auto tile = [](std::size_t i) { return static_cast<std::uint16_t>(i % 2); };
  const auto at = [](std::uint32_t address) { return [address](std::size_t) { return address; }; };
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    Schedule parent = test::parent_of(8);
    // Inside the data arenas, where the plan's data would go first.
    const auto q = test::add_shards(parent, 16, 128, 8, tile, at(0x88000));
    const auto k = test::add_shards(parent, 16, 128, 8, tile, at(0x89000));
    const auto v = test::add_shards(parent, 16, 128, 8, tile, at(0x8A000));
    FlashAttentionPlan plan = append_flash_attention_from_a16_qkv_in_arenas(
        parent, q, k, v, config, test::kDataArenas, RowShardedAttentionOptions{keep});
    const auto outputs = append_flash_attention_to_a16_row_shards_in_arenas(parent, plan, test::kDataArenas);
    const std::uint64_t last = parent.phases.size() - 1;
    for (const auto* shards : {&q, &k, &v}) {
      for (const RowShardPlacement& shard : *shards) {
        EXPECT_EQ(home_of(parent, shard.tensor).has_open_end(), keep);
        EXPECT_EQ(parent.allocations.is_live_at(shard.tensor, shard.tile, last), keep);
      }
    }
    if (keep) {
      // Later operators see the sources as occupied.
      const auto occupied = parent.allocations.occupied_intervals_by_tile(
          parent.tile_count, parent.phases.size(), kOpenEnd, 0x88000, 0xE8000);
      for (const auto* shards : {&q, &k, &v}) {
        for (const RowShardPlacement& shard : *shards) {
          const std::uint32_t bytes = std::uint32_t{shard.rows} * shard.columns * 2;
          const auto& tile_intervals = occupied[shard.tile];
          EXPECT_TRUE(std::any_of(tile_intervals.begin(), tile_intervals.end(), [&](const auto& interval) {
            return interval.start <= shard.address && shard.address + bytes <= interval.end;
          }));
        }
      }
    }
    EXPECT_FALSE(outputs.empty());
    EXPECT_NO_THROW(validate_allocations(parent));
  }
}

TEST(RowShardedAttention, ScoreBlocksAvoidLiveDataInTheInterleavedElement) {
  Schedule parent = test::parent_of(1);
  test::push_home(parent, TensorId{1}, 0, 0x80000, 0x800, 1);
  FlashAttentionPlan plan = plan_flash_attention(test::config_of(1, 16, 1, 64, 1));
  relocate_appended_attention(parent, plan, test::kDataArenas);
  EXPECT_EQ(plan.tasks[0].scores_address, 0x80800u);
}

TEST(RowShardedAttention, RemapAndSourceLifetimeErrors) {
  FlashAttentionPlan plan = plan_flash_attention(test::config_of(1, 16, 1, 64, 1));
  test::expect_graph_error([&] { remap_attention_tensors(plan, kOpenEnd - 2); },
                           "invalid graph: attention tensor ID overflow");
  Schedule parent = test::parent_of(2);
  const RowShardPlacement unknown{0, 0, 16, 64, TensorId{9}, 0x60000};
  const std::vector<RowShardPlacement> shards{unknown};
  const AttentionSourceEnd missing[] = {{shards, 4}};
  test::expect_graph_error([&] { end_attention_source_lifetimes(parent, missing); },
                           "invalid graph: attention source tensor 9 has no home allocation");
  test::push_home(parent, TensorId{9}, 0, 0x60000, 2048, 4);
  test::expect_graph_error([&] { end_attention_source_lifetimes(parent, missing); },
                           "invalid graph: attention source tensor 9 is not live for its pack "
                           "phase");
  // A tensor listed twice keeps the larger end.
  const AttentionSourceEnd twice[] = {{shards, 7}, {shards, 5}};
  end_attention_source_lifetimes(parent, twice);
  EXPECT_EQ(parent.allocations[0].live_until, 7u);
}

}  // namespace
}  // namespace ipu_compiler::attention

// Tile balancing: the augmenting-path matching (against a plain recursive
// transcription), its failure and rescue, and the renaming of a plan's tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/attention_tile_balance.hpp"
#include "row_shard_fixture.hpp"

namespace ipu_compiler::attention {
namespace {

using Holders = std::vector<std::optional<std::uint16_t>>;

// The search as the matching is defined: recursion, every list scanned from
// its start.
bool assign_recursively(std::uint16_t logical, const std::vector<std::vector<std::uint16_t>>& lists,
                        Holders& holders, std::vector<std::uint8_t>& visited) {
  for (const std::uint16_t physical : lists[logical]) {
    if (visited[physical] != 0) continue;
    visited[physical] = 1;
    if (!holders[physical] || assign_recursively(*holders[physical], lists, holders, visited)) {
      holders[physical] = logical;
      return true;
    }
  }
  return false;
}

AttentionTileCandidates shared(const std::vector<std::vector<std::uint16_t>>& lists,
                               std::vector<std::uint32_t> list_of) {
  AttentionTileCandidates out;
  out.lists = lists;
  out.list_of = std::move(list_of);
  return out;
}

TEST(AttentionTileMatching, MatchesThePlainRecursiveSearchOnRandomInputs) {
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    const std::uint16_t tiles = std::uniform_int_distribution<std::uint16_t>(1, 60)(random);
    const std::size_t distinct = std::uniform_int_distribution<std::size_t>(1, 6)(random);
    // Lists are subsequences of one physical order, as balancing makes them,
    // or (every other round) of independent random orders.
    std::vector<std::uint16_t> order(tiles);
    std::iota(order.begin(), order.end(), std::uint16_t{0});
    std::shuffle(order.begin(), order.end(), random);
    const double keep = std::uniform_real_distribution<double>(0.05, 1.0)(random);
    std::vector<std::vector<std::uint16_t>> lists(distinct);
    for (auto& list : lists) {
      if (round % 2 == 1) std::shuffle(order.begin(), order.end(), random);
      for (const std::uint16_t tile : order) {
        if (std::bernoulli_distribution(keep)(random)) list.push_back(tile);
      }
    }
    std::vector<std::uint32_t> list_of(tiles);
    for (auto& l : list_of) l = std::uniform_int_distribution<std::uint32_t>(0, distinct - 1)(random);
    std::vector<std::vector<std::uint16_t>> per_logical(tiles);
    for (std::size_t l = 0; l < tiles; ++l) per_logical[l] = lists[list_of[l]];
    const AttentionTileCandidates candidates = shared(lists, list_of);

    std::vector<std::uint16_t> processing(tiles);
    std::iota(processing.begin(), processing.end(), std::uint16_t{0});
    std::shuffle(processing.begin(), processing.end(), random);
    Holders expected(tiles), actual(tiles);
    for (const std::uint16_t logical : processing) {
      std::vector<std::uint8_t> expected_visited(tiles), actual_visited(tiles);
      const bool want = assign_recursively(logical, per_logical, expected, expected_visited);
      const bool got = assign_attention_tile(logical, candidates, actual, actual_visited);
      ASSERT_EQ(got, want) << "round " << round << " logical " << logical;
      ASSERT_EQ(actual, expected) << "round " << round << " logical " << logical;
      ASSERT_EQ(actual_visited, expected_visited) << "round " << round;
    }
  }
}

TEST(AttentionTileMatching, DeepAugmentingPathsOverOneSharedList) {
  // 1472 logical tiles with the same list: every search shifts all earlier
  // holders by one tile, the recursive search 1471 calls deep.
  const std::uint16_t tiles = 1472;
  std::vector<std::uint16_t> list(tiles);
  std::iota(list.begin(), list.end(), std::uint16_t{0});
  const AttentionTileCandidates candidates = shared({list}, std::vector<std::uint32_t>(tiles, 0));
  Holders holders(tiles);
  std::vector<std::uint8_t> visited(tiles);
  for (std::uint16_t logical = 0; logical < tiles; ++logical) {
    std::fill(visited.begin(), visited.end(), std::uint8_t{0});
    ASSERT_TRUE(assign_attention_tile(logical, candidates, holders, visited));
  }
  for (std::uint16_t physical = 0; physical < tiles; ++physical) {
    EXPECT_EQ(holders[physical], tiles - 1 - physical);
  }
}

TEST(AttentionTileMatching, AnEarlierHolderIsMovedAlongAnAugmentingPath) {
  // Logical 0 may use physical 0 or 1, logical 1 only physical 0.
  const AttentionTileCandidates candidates = shared({{0, 1}, {0}}, {0, 1});
  Holders holders(2);
  std::vector<std::uint8_t> visited(2);
  ASSERT_TRUE(assign_attention_tile(0, candidates, holders, visited));
  EXPECT_EQ(holders, (Holders{0, std::nullopt}));
  visited.assign(2, 0);
  ASSERT_TRUE(assign_attention_tile(1, candidates, holders, visited));
  EXPECT_EQ(holders, (Holders{1, 0}));
  // Two logical tiles whose only candidate is the same physical tile.
  const AttentionTileCandidates single = shared({{0}}, {0, 0});
  Holders taken(2);
  visited.assign(2, 0);
  ASSERT_TRUE(assign_attention_tile(1, single, taken, visited));
  visited.assign(2, 0);
  EXPECT_FALSE(assign_attention_tile(0, single, taken, visited));
  EXPECT_EQ(taken, (Holders{1, std::nullopt}));
}

// Two heads of 16 rows, one query block each: tasks and their key/value
// blocks on logical tiles 0 and 1 of `tiles`.
FlashAttentionPlan two_task_plan(std::uint16_t tiles) {
  FlashAttentionConfig config = test::config_of(1, 16, 2, 64, tiles);
  config.query_block_rows = 16;
  return plan_flash_attention(config);
}

// Fills the whole data window of a tile for good.
void fill_tile(Schedule& parent, std::uint16_t tile) {
  test::push_home(parent, parent.allocations.next_tensor_id(), tile, 0x88000, 0xE8000 - 0x88000, 0);
}

TEST(AttentionTileBalance, AMatchingThatKeepsEveryTileLeavesThePlanUnchanged) {
  const Schedule parent = test::parent_of(4);
  FlashAttentionPlan plan = two_task_plan(4);
  const FlashAttentionPlan before = plan;
  balance_attention_tiles_for_parent(parent, plan, test::kDataArenas);
  EXPECT_EQ(plan.tasks, before.tasks);
  EXPECT_EQ(plan.key_value_blocks, before.key_value_blocks);
  EXPECT_EQ(plan.schedule.allocations.records(), before.schedule.allocations.records());
  ASSERT_EQ(plan.schedule.phases.size(), before.schedule.phases.size());
  // Not even a command was copied.
  EXPECT_EQ(plan.schedule.phases[1].compute().commands[0], before.schedule.phases[1].compute().commands[0]);
}

TEST(AttentionTileBalance, BundlesMoveAwayFromOccupiedTiles) {
  // Tile 0 is full; tile 1 holds late data. Physical order: 2, 3, 1 (late
  // bytes), 0 cannot hold a bundle. The two task bundles (logical 0, 1) are
  // matched last and take tiles 2 and 3; the empty bundles take 1 and 0.
  Schedule parent = test::parent_of(4);
  fill_tile(parent, 0);
  test::push_home(parent, TensorId{50}, 1, 0x90000, 64, 1);
  FlashAttentionPlan plan = two_task_plan(4);
  balance_attention_tiles_for_parent(parent, plan, test::kDataArenas);
  EXPECT_EQ(plan.tasks[0].tile, 2);
  EXPECT_EQ(plan.tasks[1].tile, 3);
  for (const auto& block : plan.key_value_blocks) {
    EXPECT_EQ(block.tile, block.head == 0 ? 2 : 3);
  }
  for (const AllocationRecord& record : plan.schedule.allocations) {
    EXPECT_TRUE(record.tile == 2 || record.tile == 3) << record.tile;
  }
  for (const Phase& phase : plan.schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const auto& command : compute->commands) EXPECT_TRUE(command->tile >= 2);
    }
  }
  EXPECT_EQ(plan.schedule.peak_sram_by_tile.begin()->first, 2);
  EXPECT_EQ(plan.schedule.peak_sram_by_tile.rbegin()->first, 3);
}

TEST(AttentionTileBalance, Errors) {
  // Two equal bundles and one tile that can hold them.
  Schedule crowded = test::parent_of(2);
  fill_tile(crowded, 1);
  FlashAttentionPlan plan = two_task_plan(2);
  test::expect_memory_error(
      [&] { balance_attention_tiles_for_parent(crowded, plan, test::kDataArenas); },
      "SRAM allocation failed: attention bundle matching cannot place logical tile 0 with 1 "
      "feasible physical tiles");
  fill_tile(crowded, 0);
  test::expect_memory_error(
      [&] { balance_attention_tiles_for_parent(crowded, plan, test::kDataArenas); },
      "SRAM allocation failed: no physical tile can hold the 15104-byte attention bundle for "
      "logical tile 1");
  test::expect_graph_error(
      [&] { balance_attention_tiles_for_parent(test::parent_of(3), plan, test::kDataArenas); },
      "invalid graph: attention tile balancing requires matching non-empty tile memory");
  test::expect_graph_error([&] { balance_attention_tiles_for_parent(test::parent_of(2), plan, {}); },
                           "invalid graph: attention tile balancing requires matching non-empty tile memory");
}

}  // namespace
}  // namespace ipu_compiler::attention

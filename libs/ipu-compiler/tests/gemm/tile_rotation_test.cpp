// The resident rotation choice, the rotation of a plan and the lifetime edits
// around the splice of an appended GEMM.
#include <gtest/gtest.h>

#include <vector>

#include "appended_fixture.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;
using gemm_test::empty_schedule;
using gemm_test::push_home;

// A weight block of one row of `elements` one-byte elements.
BlockPlacement weight(std::uint16_t tile, std::uint16_t elements) {
  // All blocks share tensor 1; with one-byte elements a block weighs `elements` bytes, so
  // weight(0, 10) puts 10 bytes on tile 0.
  return BlockPlacement{.tensor = TensorId(1), .tile = tile, .rows = 1, .columns = elements};
}

// The resident region is 0x88000 up to 0xE7BB0; occupy writes at 0x90000, inside it, so its bytes
// count toward a tile's load.
MemoryPolicy resident_policy() { return MemoryPolicy::contiguous(0x88000, 0xE7BB0); }

// Occupies `bytes` of the resident region on the tile, permanently.
void occupy(Schedule& schedule, std::uint16_t tile, std::uint32_t bytes) {
  // push_home is called without the trailing argument that makes a record non-permanent in the
  // projection test below.
  push_home(schedule, tile, 0x90000, bytes);
}

// Appends one compute phase of `count` empty commands on the tile; each command adds one to that
// tile's activity.
void add_commands(Schedule& schedule, std::uint16_t tile, int count) {
  Phase::Compute compute;
  for (int i = 0; i < count; ++i)
    compute.commands.push_back(make_kernel_command(KernelCommand{.tile = tile}));
  schedule.phases.emplace_back(std::move(compute));
}

std::uint16_t choose(const Schedule& parent, const std::vector<BlockPlacement>& blocks,
                     const MemoryPolicy& policy = resident_policy(), std::uint64_t instances = 1) {
  // Zero projections of one entry per tile are the neutral input; shorter vectors make the choice
  // fall back to rotation 0.
  const std::vector<std::uint64_t> zeros(parent.tile_count, 0);
  return choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, zeros, zeros, instances);
}

TEST(ResidentBlockBytes, SumsElementBytesTimesBlockSizePerTile) {
  const std::vector<BlockPlacement> blocks = {BlockPlacement{.tile = 0, .rows = 16, .columns = 32},
                                              BlockPlacement{.tile = 2, .rows = 64, .columns = 64},
                                              BlockPlacement{.tile = 2, .rows = 1, .columns = 16}};
  // Tile 0 holds 16 x 32 = 512, tile 2 holds 64 x 64 + 16 = 4112 and tile 1 none, with one byte
  // per element.
  EXPECT_EQ(resident_block_bytes_by_tile(3, blocks, 1), (std::vector<std::uint64_t>{512, 0, 4112}));
  // Two bytes per element double each sum, and the fourth tile with no blocks reports 0.
  EXPECT_EQ(resident_block_bytes_by_tile(4, blocks, 2), (std::vector<std::uint64_t>{1024, 0, 8224, 0}));
}

TEST(RotationChoice, RanksByLargestLoadThenSquaresThenActivityThenWeightedLoad) {
  {  // The fullest tile is avoided; rotations 1 and 2 tie completely, 1 stays.
    Schedule parent = empty_schedule(3);
    occupy(parent, 0, 100);
    // Rotation 0 gives tile 0 110 bytes; rotations 1 and 2 move the block to tiles 1 and 2 and
    // both peak at 100, so the lower one is kept.
    EXPECT_EQ(choose(parent, {weight(0, 10)}), 1);
  }
  {  // Rotations 1 and 2 both peak at 100; rotation 2 has the smaller sum of squares.
    Schedule parent = empty_schedule(4);
    occupy(parent, 0, 100);
    occupy(parent, 1, 20);
    // Loads 100, 20, 0, 0; rotations 0 and 3 put 50 on tile 0 and peak at 150. Rotation 1 gives
    // squares 100² + 70² + 50² = 17400, rotation 2 gives 100² + 20² + 50² + 50² = 15400.
    EXPECT_EQ(choose(parent, {weight(0, 50), weight(1, 50)}), 2);
  }
  {  // Equal loads everywhere: the fullest tile with the least activity wins
     // (tile activity 3, 9, 3, 5: rotations 0 and 2 tie), then the smaller
     // activity-weighted load (10 x 3 + 5 x 9 against 10 x 3 + 5 x 5).
    Schedule parent = empty_schedule(4);
    add_commands(parent, 0, 3);
    add_commands(parent, 1, 7);
    add_commands(parent, 2, 3);
    add_commands(parent, 3, 3);
    Phase::Exchange exchange;
    // Each transfer counts once at its source and once at its destination, so two transfers raise
    // tile 1 from 7 to 9 and tile 3 from 3 to 5.
    exchange.transfers.assign(2, Transfer{.tensor = TensorId(1), .bytes = 4, .source = 1, .destination = 3});
    parent.phases.emplace_back(std::move(exchange));
    EXPECT_EQ(choose(parent, {weight(0, 10), weight(1, 5)}), 2);
  }
  {  // A complete tie keeps rotation 0.
    // With no load, no activity and five tiles, every rotation ties.
    EXPECT_EQ(choose(empty_schedule(5), {weight(0, 10)}), 0);
  }
}

TEST(RotationChoice, CountsProjectionHeadroomPolicyProjectionAndOnlyResidentBytes) {
  Schedule parent = empty_schedule(3);
  // Outside the resident region, or not permanent: not counted.
  push_home(parent, 0, 0x60000, 1000);
  push_home(parent, 0, 0x90000, 1000, 1);
  const std::vector<BlockPlacement> blocks = {weight(0, 10)};
  // Both 1000-byte homes are ignored, so all rotations tie and 0 is kept.
  EXPECT_EQ(choose(parent, blocks), 0);

  const std::vector<std::uint64_t> zeros(3, 0);
  const std::vector<std::uint64_t> heavy_first = {100, 0, 0};
  const MemoryPolicy policy = resident_policy();
  // 100 bytes on tile 0 in either projection vector pushes the block off tile 0; rotations 1 and 2
  // then tie, and 1 is the lower.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, heavy_first, zeros, 1),
            1);
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, zeros, heavy_first, 1),
            1);
  const MemoryPolicy projected = policy.with_projected_resident_bytes({100, 100, 0});
  // Projected resident bytes on tiles 0 and 1 leave tile 2, reached by rotation 2, as the only
  // empty tile.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, projected, zeros, zeros, 1), 2);
}

TEST(RotationChoice, ReturnsZeroForIncompleteArguments) {
  Schedule parent = empty_schedule(3);
  occupy(parent, 0, 100);
  const std::vector<BlockPlacement> blocks = {weight(0, 10)};
  const std::vector<std::uint64_t> three(3, 0);
  const std::vector<std::uint64_t> two(2, 0);
  const MemoryPolicy policy = resident_policy();
  // With complete arguments the choice is 1, so the zeros below come from the refusal and not from
  // the ranking.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, three, three, 1), 1);
  // A projection vector shorter than the tile count, zero instances or a projected-byte table of
  // the wrong length each return 0 instead of throwing.
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, two, three, 1), 0);
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, three, two, 1), 0);
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(parent, blocks, 1, policy, three, three, 0), 0);
  EXPECT_EQ(choose_resident_tile_rotation_with_projection(
                parent, blocks, 1, policy.with_projected_resident_bytes({1, 2}), three, three, 1),
            0);
}

TEST(PlanRotation, MovesEveryTileOfThePlan) {
  const BlockedGemmPlan plain = plan_blocked_gemm(config(24, 32, 64, 32, 16, 12, 4));
  BlockedGemmPlan rotated = plain;
  rotate_gemm_plan_tiles(rotated, 3);
  // Rotating by 3 on 4 tiles maps tile t to (t + 3) mod 4, so tile 1 goes to 0 and tile 0 goes to
  // 3.
  const auto moved = [](std::uint16_t tile) { return static_cast<std::uint16_t>((tile + 3) % 4); };
  for (std::size_t i = 0; i < plain.right_blocks.size(); ++i) {
    EXPECT_EQ(rotated.right_blocks[i].tile, moved(plain.right_blocks[i].tile));
  }
  for (std::size_t i = 0; i < plain.left_blocks.size(); ++i) {
    EXPECT_EQ(rotated.left_blocks[i].tile, moved(plain.left_blocks[i].tile));
  }
  for (std::size_t i = 0; i < plain.output_blocks.size(); ++i) {
    EXPECT_EQ(rotated.output_blocks[i].tile, moved(plain.output_blocks[i].tile));
  }
  for (std::size_t i = 0; i < plain.schedule.allocations.size(); ++i) {
    EXPECT_EQ(rotated.schedule.allocations[i].tile, moved(plain.schedule.allocations[i].tile));
  }
  for (std::size_t p = 0; p < plain.schedule.phases.size(); ++p) {
    const Phase& before = plain.schedule.phases[p];
    const Phase& after = rotated.schedule.phases[p];
    if (const auto* exchange = before.if_exchange()) {
      for (std::size_t t = 0; t < exchange->transfers.size(); ++t) {
        EXPECT_EQ(after.exchange().transfers[t].source, moved(exchange->transfers[t].source));
        EXPECT_EQ(after.exchange().transfers[t].destination, moved(exchange->transfers[t].destination));
      }
      continue;
    }
    for (std::size_t c = 0; c < before.compute().commands.size(); ++c) {
      // The shared command of the unrotated plan is left as it was.
      EXPECT_EQ(after.compute().commands[c]->tile, moved(before.compute().commands[c]->tile));
    }
  }
  BlockedGemmPlan unchanged = plain;
  // Rotation 0 must leave every placement equal to the original.
  rotate_gemm_plan_tiles(unchanged, 0);
  EXPECT_EQ(unchanged.right_blocks, plain.right_blocks);
}

TEST(PlanRotation, RebuildsThePeakTableAndRefusesDuplicateKeys) {
  BlockedGemmPlan plan = plan_blocked_gemm(config(24, 32, 64, 32, 16, 12, 4));
  plan.schedule.peak_sram_by_tile = {{0, 10}, {3, 30}};
  rotate_gemm_plan_tiles(plan, 1);
  // Tile 0 moves to 1 and tile 3 wraps to 0, so the peaks swap keys and the table is rebuilt
  // rather than edited in place.
  EXPECT_EQ(plan.schedule.peak_sram_by_tile, (std::map<std::uint16_t, std::uint32_t>{{0, 30}, {1, 10}}));

  // Key 4 lies past the last of 4 tiles; with rotation 1 it wraps to (4 + 1) mod 4 = 1, the same
  // key that tile 0 moves to.
  plan.schedule.peak_sram_by_tile = {{0, 10}, {4, 40}};
  test_support::expect_graph_error([&] { rotate_gemm_plan_tiles(plan, 1); },
                                   "invalid graph: GEMM tile rotation produced duplicate peak SRAM entries");
}

TEST(AppendedLifetimes, EndLeftHomesWithTheGemmAndMakeOutputHomesNonPermanent) {
  // A plan of 14 phases: A block 1, B block 2, C block 3 with an alias, and an
  // accumulator live in phases 2..5.
  BlockedGemmPlan plan;
  plan.schedule = empty_schedule(2, 14);
  plan.left_blocks = {BlockPlacement{.tensor = TensorId(1)}};
  plan.right_blocks = {BlockPlacement{.tensor = TensorId(2)}};
  plan.output_blocks = {BlockPlacement{.tensor = TensorId(3), .tile = 1}};
  auto& store = plan.schedule.allocations;
  store.push(AllocationRecord{.tensor = TensorId(1), .address = 0x88000, .bytes = 64});
  store.push(AllocationRecord{.tensor = TensorId(2), .address = 0x89000, .bytes = 64});
  store.push(AllocationRecord{.tensor = TensorId(3), .tile = 1, .address = 0x88000, .bytes = 64});
  store.push(AllocationRecord{.kind = AllocationKind::home_alias(TensorId(3)),
                              .tensor = TensorId(5),
                              .tile = 1,
                              .address = 0x88000,
                              .bytes = 32,
                              .live_from = 12,
                              .live_until = 13});
  store.push(AllocationRecord{
      .tensor = TensorId(4), .address = 0x80000, .bytes = 64, .live_from = 2, .live_until = 5});
  // Only the home records change: A's home ends with the GEMM's 14 phases, B's stays resident and
  // C's starts at phase 1 with an open end, while the alias and the accumulator keep their ranges.
  prepare_appended_gemm_lifetimes(plan);
  const auto& records = plan.schedule.allocations.records();
  EXPECT_EQ(records[0].live_from, 0u);
  EXPECT_EQ(records[0].live_until, 14u);
  EXPECT_TRUE(records[1].is_resident());
  EXPECT_EQ(records[2].live_from, 1u);
  EXPECT_EQ(records[2].live_until, kOpenEnd);
  EXPECT_EQ(records[3].live_from, 12u);
  EXPECT_EQ(records[4].live_from, 2u);
  EXPECT_EQ(records[4].live_until, 5u);
}

TEST(AppendedLifetimes, LeftStartMovesHomesAndAliasesOfTheTensorsFromTheFirstIndex) {
  AllocationStore store;
  store.push(AllocationRecord{.tensor = TensorId(7), .bytes = 8});  // before the first index
  store.push(AllocationRecord{.tensor = TensorId(7), .bytes = 8, .live_until = 20});
  store.push(
      AllocationRecord{.kind = AllocationKind::home_alias(TensorId(7)), .tensor = TensorId(7), .bytes = 8});
  store.push(
      AllocationRecord{.kind = AllocationKind::exchange_staging(3), .tensor = TensorId(7), .bytes = 8});
  store.push(AllocationRecord{.tensor = TensorId(8), .bytes = 8});
  // Starting at record index 1, records of tensor 7 that are homes or home aliases get live_from
  // 9; record 0 comes before that index.
  set_appended_gemm_left_start(store, 1, {TensorId(7)}, 9);
  std::vector<std::uint64_t> starts;
  for (const AllocationRecord& record : store) starts.push_back(record.live_from);
  // The exchange-staging record of tensor 7 and the home of tensor 8 keep their start of 0.
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 9, 9, 0, 0}));
}

}  // namespace
}  // namespace ipu_compiler

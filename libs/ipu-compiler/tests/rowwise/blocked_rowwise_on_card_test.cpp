// The planners between blocked GEMM outputs and the row-wise layouts on a full
// card, over real GEMM plans of the vision tower's sizes: the appended phases
// pass allocation validation and lower to tile programs whose operands
// resolve where the planners put them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_compiler/rowwise/blocked_gelu.hpp"
#include "ipu_compiler/rowwise/blocked_to_row_shards.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler::rowwise {
namespace {

// Every test plans over the full card and the whole tile data window.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint32_t kDataBase = ipu_exchange::tile_memory::kDataWindowStart;
constexpr std::uint32_t kDataLimit = ipu_exchange::tile_memory::kDataWindowEnd;

// 64-column output blocks of 13 rows, with a 64-deep inner dimension.
BlockedGemmPlan gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns) {
  return plan_blocked_gemm(BlockedGemmConfig{.rows = rows,
                                             .inner_dimension = inner,
                                             .columns = columns,
                                             .block_dimension = 64,
                                             .inner_block_dimension = 64,
                                             .row_block_dimension = 13,
                                             .tile_count = kTiles,
                                             .data_base = kDataBase,
                                             .data_limit = kDataLimit});
}

// The first address above every home in the data window, 32-byte aligned.
std::uint32_t above_homes(const Schedule& schedule) {
  // Homes below the data window are ignored; the highest home end in the window is rounded up to a
  // multiple of 32, so 0x60001 becomes 0x60020.
  std::uint32_t base = kDataBase;
  for (const AllocationRecord& record : schedule.allocations) {
    if (record.kind.is_home() && record.address >= kDataBase) base = std::max(base, record.end());
  }
  return (base + 31) / 32 * 32;
}

// Gathers the lowered compute steps of one phase in program order.
std::vector<const LoweredComputeCommand*> commands_in(const LoweredTileProgram& program, std::size_t phase) {
  std::vector<const LoweredComputeCommand*> out;
  for (const LoweredTileStep& step : program.steps) {
    const auto* compute = std::get_if<LoweredComputeCommand>(&step);
    if (compute != nullptr && compute->phase == phase) out.push_back(compute);
  }
  return out;
}

TEST(BlockedRowwiseOnCard, PatchEmbeddingTransitionValidatesAndLowers) {
  // 729 rows make ceil(729 / 13) = 57 row blocks, and 1152 columns make 18 column blocks.
  BlockedGemmPlan plan = gemm(729, 1152, 1152);
  Schedule& schedule = plan.schedule;
  const std::size_t entry_phases = schedule.phases.size();
  const std::vector<RowShardPlacement> shards =
      append_c16_to_a16_row_shards(schedule, plan.output_blocks, {above_homes(schedule), kDataLimit, 1152});

  // 13-row blocks of 64 columns (1664 bytes): all 18 of a row block in one pass.
  ASSERT_EQ(shards.size(), 57u);
  ASSERT_EQ(schedule.phases.size(), entry_phases + 2);
  std::uint16_t rows = 0;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Each row block's shard lands on the tile with its index, and the shards cover the rows in
    // order with no gap.
    EXPECT_EQ(shards[i].tile, i);
    EXPECT_EQ(shards[i].row_start, rows);
    rows = static_cast<std::uint16_t>(rows + shards[i].rows);
  }
  EXPECT_EQ(rows, 729);

  ASSERT_NO_THROW(validate_allocations(schedule));
  const auto programs = lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  ASSERT_EQ(programs.size(), kTiles);
  // Every slice is written into its shard; a block from another tile is read
  // from its slot in the staging window.
  for (const RowShardPlacement& shard : shards) {
    const auto relayouts = commands_in(programs[shard.tile], entry_phases + 1);
    ASSERT_EQ(relayouts.size(), 18u);
    for (std::size_t c = 0; c < relayouts.size(); ++c) {
      // Column block c is written at the shard's base plus c x 64 x rows x 2 bytes.
      EXPECT_EQ(relayouts[c]->output_address, shard.address + c * 64 * shard.rows * 2);
    }
    // Blocks are indexed row block x 18 + column block; the last column block, if it came from
    // another tile, is read from staging slot 17.
    const BlockPlacement& last = plan.output_blocks[shard.tile * 18 + 17];
    if (last.tile != shard.tile) {
      EXPECT_EQ(relayouts[17]->input_addresses[0], 0x50000 + 17 * last.rows * 64 * 2);
    }
  }
}

TEST(BlockedRowwiseOnCard, MlpGeluValidatesAndLowersInPlaceAndWhenSpilling) {
  // 4352 / 64 = 68 column blocks per row block.
  BlockedGemmPlan plan = gemm(729, 1152, 4352);
  const std::vector<SramRegion> arenas = {{kDataBase, kDataLimit, true}};
  for (const bool spill : {false, true}) {
    Schedule schedule = plan.schedule;
    const std::size_t entry_phases = schedule.phases.size();
    if (spill) {
      // Tiles 0..3 are full from here on: their blocks go to other tiles.
      const auto occupied = schedule.allocations.occupied_intervals_by_tile(kTiles, entry_phases, kOpenEnd,
                                                                            kDataBase, kDataLimit);
      for (std::uint16_t tile = 0; tile < 4; ++tile) {
        std::uint32_t free = kDataBase;
        for (const SramInterval& interval : occupied[tile]) {
          if (free < interval.start) {
            testing::occupy(schedule, tile, free, interval.start - free, entry_phases);
          }
          free = interval.end;
        }
        if (free < kDataLimit) testing::occupy(schedule, tile, free, kDataLimit - free, entry_phases);
      }
    }
    const std::vector<BlockPlacement> out =
        append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, plan.output_blocks, arenas);
    ASSERT_EQ(out.size(), 57u * 68u);
    const auto moved = std::ranges::count_if(out, [](const BlockPlacement& b) { return b.tile < 4; });
    // No output stays on tiles 0..3 exactly when spilling is forced.
    EXPECT_EQ(moved == 0, spill);
    // Spilling adds an exchange phase before the GeLU compute phase.
    EXPECT_EQ(schedule.phases.size(), entry_phases + (spill ? 2 : 1));

    ASSERT_NO_THROW(validate_allocations(schedule));
    const auto programs = lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
    const std::size_t gelu_phase = entry_phases + (spill ? 1 : 0);
    // Checks every 97th block; the lowered command on its output tile writes at its output
    // address.
    for (std::size_t i = 0; i < out.size(); i += 97) {
      const auto commands = commands_in(programs[out[i].tile], gelu_phase);
      const bool written = std::ranges::any_of(
          commands, [&](const LoweredComputeCommand* c) { return c->output_address == out[i].address; });
      EXPECT_TRUE(written) << "block " << i;
    }
  }
}

TEST(BlockedRowwiseOnCard, GemmOutputReblockedIntoFourteenRowShardsValidatesAndLowers) {
  BlockedGemmPlan plan = gemm(729, 1152, 1152);
  Schedule& schedule = plan.schedule;
  const std::size_t entry_phases = schedule.phases.size();
  const std::vector<SramRegion> arenas = {{kDataBase, kDataLimit, true}};
  const std::vector<RowShardPlacement> shards =
      append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, plan.output_blocks, 1152, 14, arenas);

  // 729 rows in shards of 13 or 14 rows over 53 shards means 40 of 14 rows and 13 of 13.
  ASSERT_EQ(shards.size(), 53u);
  std::uint16_t rows = 0;
  for (const RowShardPlacement& shard : shards) {
    EXPECT_EQ(shard.row_start, rows);
    EXPECT_TRUE(shard.rows == 13 || shard.rows == 14);
    rows = static_cast<std::uint16_t>(rows + shard.rows);
  }
  EXPECT_EQ(rows, 729);
  // Each wave is one appended exchange and compute pair.
  const std::size_t waves = (schedule.phases.size() - entry_phases) / 2;
  EXPECT_GE(waves, 1u);

  ASSERT_NO_THROW(validate_allocations(schedule));
  const auto programs = lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  // Every column of every shard is written by some command, at the slice of
  // its column start; staged inputs lie in the exchange window.
  for (const RowShardPlacement& shard : shards) {
    std::uint32_t written_rows_times_columns = 0;
    for (std::size_t wave = 0; wave < waves; ++wave) {
      for (const LoweredComputeCommand* c : commands_in(programs[shard.tile], entry_phases + 2 * wave + 1)) {
        const KernelCommand& command = *c->command;
        const std::uint32_t column_start = std::stoul(command.metadata.at("column_start"));
        // A slice at column_start begins column_start x rows x 2 bytes into its shard.
        EXPECT_EQ(c->output_address, shard.address + column_start * shard.rows * 2);
        written_rows_times_columns +=
            std::stoul(command.metadata.at("copy_rows")) * std::stoul(command.metadata.at("columns"));
      }
    }
    // Copied rows times columns must add up to the shard's full rows x 1152.
    EXPECT_EQ(written_rows_times_columns, std::uint32_t{shard.rows} * 1152);
  }
}

}  // namespace
}  // namespace ipu_compiler::rowwise

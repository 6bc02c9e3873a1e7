// Row-wise planners on a full card: the appended phases pass allocation
// validation and lower to tile programs whose operands resolve where the
// planners put them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "fixture.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/residual_add.hpp"
#include "ipu_compiler/rowwise/row_shard_search.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler::rowwise {
namespace {

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kColumns = 1152;

MemoryPolicy card_policy() {
  using E = Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// Cuts the matrix into balanced shards on the given tiles and gives each a
// resident home in the policy's transient regions.
std::vector<RowShardPlacement> materialise(Schedule& schedule, const MemoryPolicy& policy,
                                           const std::vector<std::uint16_t>& tiles,
                                           std::uint16_t matrix_rows = kRows) {
  const auto shards = static_cast<std::uint16_t>(tiles.size());
  std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(kTiles, 0, kOpenEnd, 0, 0xFFFFFFFF);
  std::vector<RowShardPlacement> out;
  std::uint16_t row = 0;
  for (std::uint16_t i = 0; i < shards; ++i) {
    const auto rows = static_cast<std::uint16_t>(matrix_rows / shards + (i < matrix_rows % shards ? 1 : 0));
    const std::uint32_t bytes = std::uint32_t{rows} * kColumns * 2;
    const std::uint32_t address =
        allocate_from_occupied_arenas(occupied[tiles[i]], bytes, policy.transient_regions, 8);
    const TensorId tensor = schedule.allocations.next_tensor_id();
    schedule.allocations.push(
        AllocationRecord{.tensor = tensor, .tile = tiles[i], .address = address, .bytes = bytes});
    out.push_back({tiles[i], row, rows, kColumns, tensor, address});
    row = static_cast<std::uint16_t>(row + rows);
  }
  return out;
}

const LoweredComputeCommand& compute_step(const LoweredTileProgram& program, std::size_t phase,
                                          std::size_t ordinal = 0) {
  for (const LoweredTileStep& step : program.steps) {
    const auto* compute = std::get_if<LoweredComputeCommand>(&step);
    if (compute && compute->phase == phase && compute->ordinal == ordinal) return *compute;
  }
  throw std::runtime_error("no such compute step");
}

TEST(RowwiseOnCard, LayerNormResidualAddAndFusedLayerNormValidateAndLower) {
  Schedule schedule;
  schedule.tile_count = kTiles;
  const MemoryPolicy policy = card_policy();

  // 14-row shards keep a remote residual source inside the exchange window.
  const std::optional<RowShardLayout> layout = choose_colocated_row_shard_layout_for_copies_in_arenas(
      schedule, kRows, kColumns, 14, 2, policy.transient_regions);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->rows_per_shard, 14);
  ASSERT_EQ(layout->tiles.size(), 53u);
  const std::vector<RowShardPlacement> x = materialise(schedule, policy, layout->tiles);
  std::vector<std::uint16_t> other_tiles;
  for (std::uint16_t tile : layout->tiles) other_tiles.push_back(static_cast<std::uint16_t>(tile + 700));
  const std::vector<RowShardPlacement> residual = materialise(schedule, policy, other_tiles);

  const AppendedAffineLayerNorm first =
      append_affine_layer_norm_f16_with_memory_policy(schedule, x, {0x58000, 0xE7BB0, 1e-6f}, policy);
  append_add_f16_row_shards_in_place(schedule, first.output_shards, residual);
  const AppendedAffineLayerNorm second = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, first.output_shards, x, {0x58000, 0xE7BB0, 1e-6f}, policy);
  ASSERT_EQ(schedule.phases.size(), 6u);

  EXPECT_NO_THROW(validate_allocations(schedule));
  const std::vector<LoweredTileProgram> programs =
      lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  ASSERT_EQ(programs.size(), kTiles);

  // The first LayerNorm's owner reads its parameters in place; every other
  // shard tile reads the copy staged at the window's start.
  const std::uint16_t owner = first.parameter_placements[0].tile;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const LoweredComputeCommand& norm = compute_step(programs[x[i].tile], 1);
    ASSERT_EQ(norm.input_addresses.size(), 2u);
    EXPECT_EQ(norm.input_addresses[0], x[i].address);
    EXPECT_EQ(norm.input_addresses[1], x[i].tile == owner ? first.parameter_placements[0].address : 0x50000u);
    EXPECT_EQ(norm.output_address, first.output_shards[i].address);

    // The residual add reads its remote source from the exchange window and
    // writes in place.
    const LoweredComputeCommand& add = compute_step(programs[x[i].tile], 3);
    EXPECT_EQ(add.input_addresses[0], first.output_shards[i].address);
    EXPECT_EQ(add.input_addresses[1], 0x50000u);
    EXPECT_EQ(add.output_address, first.output_shards[i].address);

    const LoweredComputeCommand& fused = compute_step(programs[x[i].tile], 5);
    ASSERT_EQ(fused.input_addresses.size(), 3u);
    EXPECT_EQ(fused.input_addresses[1], x[i].address);
    EXPECT_EQ(fused.output_address, second.output_shards[i].address);
  }
}

TEST(RowwiseOnCard, TwoShardsOnOneTileShareOneParameterCopy) {
  Schedule schedule;
  schedule.tile_count = kTiles;
  const MemoryPolicy policy = card_policy();
  // Tiles 5 and 9 hold two 14-row shards each. Their shards load their
  // resident regions, so the empty tile 0 owns the parameters, and each shard
  // tile receives them once.
  const std::vector<RowShardPlacement> x = materialise(schedule, policy, {5, 9, 5, 9}, 56);
  const AppendedAffineLayerNorm result =
      append_affine_layer_norm_f16_with_memory_policy(schedule, x, {0x58000, 0xE7BB0, 1e-5f}, policy);
  ASSERT_EQ(result.parameter_placements[0].tile, 0);
  EXPECT_EQ(schedule.phases[0].exchange().transfers.size(), 4u);

  EXPECT_NO_THROW(validate_allocations(schedule));
  const std::vector<LoweredTileProgram> programs =
      lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  for (std::uint16_t tile : {5, 9}) {
    for (std::size_t ordinal : {0, 1}) {
      const LoweredComputeCommand& norm = compute_step(programs[tile], 1, ordinal);
      EXPECT_EQ(norm.input_addresses[1], 0x50000u);
      EXPECT_EQ(norm.command->arguments, (std::vector<std::uint32_t>{14, kColumns, 10737}));
    }
  }
}

}  // namespace
}  // namespace ipu_compiler::rowwise

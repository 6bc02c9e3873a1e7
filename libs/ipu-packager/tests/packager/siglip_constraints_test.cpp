// A lowered schedule of the vision tower's sizes (the patch-embedding GEMM on
// the full card, its transition into row shards and a LayerNorm) resolves its
// memory-element constraints: merged per tile, derived for compaction and
// validated against code in the first free element of every tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/blocked_to_row_shards.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using namespace ipu_compiler;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint32_t kDataBase = ipu_exchange::tile_memory::kDataWindowStart;
constexpr std::uint32_t kDataLimit = ipu_exchange::tile_memory::kDataWindowEnd;

// The policy given to the LayerNorm lowering is the same one stored in the graph, so the
// constraints resolved later see the element orders the lowering used.
MemoryPolicy card_policy() {
  using E = Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, kDataLimit, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// Returns the first 32-byte-aligned address at or past the end of every home allocation inside the
// data window. Homes below kDataBase are ignored, and with none it returns kDataBase rounded up.
// For example, a highest end of 0x90011 gives (0x90011 + 31) / 32 * 32 = 0x90020.
std::uint32_t above_homes(const Schedule& schedule) {
  std::uint32_t base = kDataBase;
  for (const AllocationRecord& record : schedule.allocations) {
    if (record.kind.is_home() && record.address >= kDataBase) base = std::max(base, record.end());
  }
  return (base + 31) / 32 * 32;
}

ExecutableGraph siglip_sized_graph() {
  // 729 rows by 1152 inner by 1152 columns, in 64-wide blocks with 13-row row blocks, spread over
  // every card tile within the data window.
  BlockedGemmPlan plan = plan_blocked_gemm(BlockedGemmConfig{.rows = 729,
                                                             .inner_dimension = 1152,
                                                             .columns = 1152,
                                                             .block_dimension = 64,
                                                             .inner_block_dimension = 64,
                                                             .row_block_dimension = 13,
                                                             .tile_count = kTiles,
                                                             .data_base = kDataBase,
                                                             .data_limit = kDataLimit});
  // The row-shard transition and the LayerNorm append to the plan's schedule in place. The
  // finished schedule is then moved into the graph.
  Schedule& schedule = plan.schedule;
  // The row shards are placed above all GEMM homes, so they cannot overlap them.
  const std::vector<rowwise::RowShardPlacement> shards = rowwise::append_c16_to_a16_row_shards(
      schedule, plan.output_blocks, {above_homes(schedule), kDataLimit, 1152});
  const MemoryPolicy policy = card_policy();
  rowwise::append_affine_layer_norm_f16_with_memory_policy(schedule, shards, {0x58000, kDataLimit, 1e-6f},
                                                           policy);
  return ExecutableGraph{.schedule = std::move(schedule), .memory_policy = policy};
}

TEST(SiglipMemoryConstraints, GemmAndLayerNormResolveWithoutError) {
  const ExecutableGraph graph = siglip_sized_graph();
  const Schedule& schedule = graph.schedule;
  // The lowering and resolution below run only on a schedule whose allocations validate.
  ASSERT_NO_THROW(validate_allocations(schedule));
  const std::vector<LoweredTileProgram> programs =
      lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  // One lowered program per tile, so resolving the programs one at a time covers the whole card.
  ASSERT_EQ(programs.size(), kTiles);

  std::vector<ResolvedKernelMemoryConstraints> per_tile;
  per_tile.reserve(programs.size());
  for (const LoweredTileProgram& program : programs) {
    // Each tile is resolved alone through a one-element span over its program.
    per_tile.push_back(resolve_memory_constraints(schedule, std::span(&program, 1)));
  }
  const ResolvedKernelMemoryConstraints merged = merge_kernel_memory_constraints(std::move(per_tile));
  // Merging the per-tile results must give exactly what resolving all programs at once gives.
  EXPECT_EQ(merged, resolve_memory_constraints(schedule, programs));
  // None of these may be empty, so the equality above is not comparing empty sets.
  EXPECT_FALSE(merged.accesses.empty());
  EXPECT_FALSE(merged.classes.empty());
  EXPECT_FALSE(merged.separations.empty());

  RelocationMemoryConstraints derived;
  // The merged kernel constraints are turned into constraints on allocation indices. Every index
  // that must stay in the interleaved element has to sit at or above 0x80000 already.
  ASSERT_NO_THROW(derived = relocation_memory_constraints(schedule.allocations.records(), merged));
  for (const std::size_t allocation : derived.required_interleaved) {
    EXPECT_GE(schedule.allocations[allocation].address, 0x80000u);
  }
  EXPECT_FALSE(derived.required_interleaved.empty());
  // At least one separation must come out, either between allocations or within a single
  // allocation.
  EXPECT_FALSE(derived.relations.empty() && derived.self_separations.empty());
  EXPECT_FALSE(derived.accessed_extent.empty());

  // Code in the first free element above the plan area of every tile.
  std::vector<AddressRanges> reservations(kTiles);
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    // Merged ranges of every allocation that occupies memory on this tile.
    const AddressRanges footprints = [&] {
      AddressRanges out;
      for (const AllocationRecord& record : schedule.allocations) {
        if (record.tile == tile && record.occupies()) out.push_back({record.address, record.end()});
      }
      return merge_address_ranges(std::move(out));
    }();
    // Tiles with no executable window keep an empty reservation list.
    const AddressRanges windows = executable_regions_for_tile(footprints, 0x58000, {});
    if (!windows.empty()) reservations[tile] = effective_element_reservations(true, windows.back());
  }
  // The merged constraints must hold against the code reservations on all kTiles tiles.
  EXPECT_EQ(packager_test::error_text(validate_kernel_memory_constraints(merged, reservations, kTiles)),
            "no error");
  // Each tile gets an empty static-data range list, so only the accesses themselves are checked.
  EXPECT_EQ(packager_test::error_text(validate_kernel_accesses_against_static_data(
                merged.accesses, std::vector<AddressRanges>(kTiles))),
            "no error");
}

}  // namespace
}  // namespace ipu_runtime

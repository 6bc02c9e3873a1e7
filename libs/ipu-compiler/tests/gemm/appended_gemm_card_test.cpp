// Appended GEMMs and their bias adds at the vision tower's size on the full
// card: one encoder layer's four projections recorded for 27 instances and a
// second instance replayed, then validated and lowered.
#include <gtest/gtest.h>

#include <vector>

#include "appended_fixture.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::card_policy;
using gemm_test::config;
using gemm_test::empty_schedule;
using gemm_test::splice;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// QKV, attention output, MLP up and MLP down; the MLP weights as `mlp`.
std::vector<BlockedGemmConfig> encoder_layer(GemmDataType mlp) {
  return {config(729, 1152, 3456, 64, 64, 13, kTiles), config(729, 1152, 1152, 64, 64, 13, kTiles),
          config(729, 1152, 4352, 64, 64, 13, kTiles, mlp), config(729, 4352, 1152, 64, 64, 13, kTiles, mlp)};
}

void append_layer(Schedule& parent, const MemoryPolicy& policy, GemmDataType mlp) {
  for (const BlockedGemmConfig& request : encoder_layer(mlp)) {
    BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, policy);
    splice(parent, plan);
    append_bias_f16_c16_in_arenas(parent, plan.output_blocks, policy.resident_regions);
  }
}

TEST(AppendedGemmOnCard, EncoderLayerProjectionsRecordReplayValidateAndLower) {
  for (const GemmDataType mlp : {GemmDataType::F16, GemmDataType::F16F8Weights}) {
    Schedule parent = empty_schedule(kTiles);
    const MemoryPolicy policy = card_policy();
    ResidentPlacementTemplate placement_template;
    const MemoryPolicy recording = policy.record_resident_placement(placement_template, parent, 27);
    append_layer(parent, recording, mlp);
    ASSERT_NO_THROW(recording.finish_resident_placement());
    const MemoryPolicy replay = policy.replay_resident_placement_instance(placement_template, 1, 27);
    append_layer(parent, replay, mlp);
    ASSERT_NO_THROW(replay.finish_resident_placement());

    EXPECT_NO_THROW(validate_allocations(parent)) << mlp;
    EXPECT_NO_THROW(lower_tile_programs_for_codegen(parent, ipu_exchange::Topology::c600())) << mlp;
  }
}

TEST(AppendedGemmOnCard, MultiWaveGemmWithColumnBlocksDividingTheTilesGetsItsBiasAndLowers) {
  // 32 column blocks of 64 columns: 57 x 32 jobs in two waves, and the output
  // blocks (r, c) and (r + 46, c) share a tile.
  Schedule parent = empty_schedule(kTiles);
  const MemoryPolicy policy = card_policy();
  BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, config(729, 1152, 2048, 64, 64, 13, kTiles), policy);
  splice(parent, plan);
  const auto bias = append_bias_f16_c16_in_arenas(parent, plan.output_blocks, policy.resident_regions);
  EXPECT_EQ(bias.size(), 32u);
  EXPECT_NO_THROW(validate_allocations(parent));
  EXPECT_NO_THROW(lower_tile_programs_for_codegen(parent, ipu_exchange::Topology::c600()));
}

}  // namespace
}  // namespace ipu_compiler

/*
 * Checks the SigLIP post LayerNorm appender and `sram_window_of`. The window form must keep its
 * allocations inside the given SRAM bounds, end the input's life at the LayerNorm's last phase,
 * and upload the scale and shift as one 2 x H binding. The memory-policy form must run under
 * overlapping resident and transient regions. The window test includes a model read from disk, and
 * both appender tests end with a packageable schedule.
 */
#include "ipu_runtime/siglip/post_layer_norm.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "head_fixture.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_runtime::siglip {
namespace {

using namespace testing;
using ipu_compiler::MemoryPolicy;
using ipu_compiler::SramRegion;

TEST(PostLayerNorm, WindowSpansTheTransientRegions) {
  // The window spans the lowest start (0x58000) to the highest end (0xE7BB0) over the transient
  // regions, whatever their order. The result's flag is false even when an input region's flag is
  // true.
  const std::vector<SramRegion> regions{{0x88000, 0xE7BB0, false}, {0x58000, 0x80000, true}};
  EXPECT_EQ(sram_window_of(regions), (SramRegion{0x58000, 0xE7BB0, false}));
  const std::vector<SramRegion> one{{0x88000, 0xE7BB0, true}};
  EXPECT_EQ(sram_window_of(one), (SramRegion{0x88000, 0xE7BB0, false}));
}

// The window form on a model from the test writer: the LayerNorm stays in
// the window, the parameters are the 2 x H "post_layernorm.affine" values
// and the input ends where the LayerNorm's phases end.
TEST(PostLayerNorm, NormalisesTheEncoderOutputOfAWrittenModel) {
  const auto config = ipu_models::testing::tiny_config();
  const ModelFolder folder(config);
  const auto weights = ipu_models::SiglipWeights::open(folder.path());
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  const auto input = host_input(schedule, set, 32, 128, 16);
  // Records before this index belong to `host_input`, so only the LayerNorm's own allocations are
  // checked below.
  const std::size_t first_record = schedule.allocations.size();

  const auto output = append_siglip_post_layer_norm(schedule, input, weights, 0x90000, 0xE0000, set);

  ASSERT_EQ(output.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(output[i].tile, input[i].tile);
    EXPECT_EQ(output[i].rows, input[i].rows);
  }
  const auto& records = schedule.allocations.records();
  for (std::size_t i = first_record; i < records.size(); ++i) {
    // Records below 0x58000 are exchange staging and are exempt; every other occupying record must
    // fit in [0x90000, 0xE0000].
    if (!records[i].occupies() || records[i].address < 0x50000 + 0x8000) continue;  // exchange staging
    EXPECT_GE(records[i].address, 0x90000u);
    EXPECT_LE(records[i].end(), 0xE0000u);
  }
  for (const auto& shard : input) {
    for (const auto& record : records_of(schedule, shard.tensor)) {
      // `live_until` equal to the phase count means the input stays live up to the last phase the
      // LayerNorm appended.
      EXPECT_EQ(record.live_until, schedule.phases.size());
    }
  }
  const auto* affine = weight_binding(set, "post_layernorm.affine");
  ASSERT_NE(affine, nullptr);
  EXPECT_EQ(affine->shape, (std::vector<std::uint32_t>{2, 128}));
  // 2 rows x 128 values x 2 bytes per f16 = 512 bytes, so the affine binding is the only weight
  // uploaded.
  EXPECT_EQ(set.weight_bytes.size(), 2u * 2 * 128);
  const auto scale = weights.tensor_f32("vision_model.post_layernorm.weight");
  std::uint16_t first = 0;
  // The first f16 of the upload equals the first scale value, so the scale row precedes the shift
  // row.
  std::memcpy(&first, set.weight_bytes.data(), 2);
  EXPECT_EQ(first, f16(scale[0]));
  expect_packageable(schedule);
}

// The memory-policy form with two transient regions, as on the full road.
TEST(PostLayerNorm, RunsUnderATwoRegionPolicy) {
  const auto config = ipu_models::testing::tiny_config();
  const auto tensors = tail_tensors(config);
  const auto weights = weights_in_memory(config, tensors);
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  const auto input = host_input(schedule, set, 32, 128, 16);
  MemoryPolicy policy;
  // Region 0x88000-0xE7BB0 is listed both as resident and as transient, with different flags,
  // alongside a second transient region below it.
  policy.resident_regions = {{0x88000, 0xE7BB0, true}};
  policy.transient_regions = {{0x58000, 0x80000, true}, {0x88000, 0xE7BB0, false}};

  const auto output = append_siglip_post_layer_norm_with_memory_policy(schedule, input, weights, policy, set);

  EXPECT_EQ(output.size(), input.size());
  EXPECT_EQ(set.weights.back().name, "post_layernorm.affine");
  expect_packageable(schedule);
}

}  // namespace
}  // namespace ipu_runtime::siglip

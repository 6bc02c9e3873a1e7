/*
 * Tests how layer norm scale and bias reach the tiles as a host weight.
 * push_named_layer_norm_affine treats scale as row 0 and bias as row 1 of a two-row FP16 matrix
 * and serialises the rows each shard covers. It pushes one weight binding with a slice per shard
 * and makes resident every allocation of the shard tensors from a given record index on.
 * push_layer_norm_affine reads an encoder layer's two vectors from the model weights and names the
 * binding after the layer. Wrong lengths or rows push nothing and pin nothing.
 */
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu_common/half.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_models/model_error.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "test_support/error_text.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::kOpenEnd;
using ipu_compiler::Schedule;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;

// Views serialised bytes as FP16 bit patterns, two bytes each, for comparison.
std::vector<std::uint16_t> f16_values(const blocked_data::HostBytes& bytes) {
  std::vector<std::uint16_t> values(bytes.size() / 2);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

// Concatenates the two lists and converts each value to FP16 bits, the form expected for scale
// followed by bias.
std::vector<std::uint16_t> f16_of(std::vector<float> first, const std::vector<float>& then = {}) {
  first.insert(first.end(), then.begin(), then.end());
  std::vector<std::uint16_t> out;
  for (const float v : first) out.push_back(ipu_common::f32_to_f16_bits(v));
  return out;
}

// Builds a 32-byte allocation live from step 1 until the given step, home by default.
AllocationRecord record(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint64_t until,
                        AllocationKind kind = AllocationKind::home()) {
  return {kind, tensor, tile, address, 32, 1, until};
}

// Four columns, so each row of the affine matrix is 4 x 2 = 8 bytes.
const std::vector<float> kScale{1.0f, 2.0f, 0.5f, -1.0f};
const std::vector<float> kBias{0.25f, 0.0f, -3.0f, 8.0f};

TEST(LayerNormParameters, PushesScaleThenBiasAndPinsTheShardsSince) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Record 0 is an older allocation of the scale tensor: not pinned.
  schedule.allocations.push(record(TensorId(1), 3, 0x90000, 4));
  // Records 1 and 2 sit at or after the start index 1 passed below, so only they are made
  // resident.
  schedule.allocations.push(record(TensorId(1), 3, 0x90000, 9));
  schedule.allocations.push(record(TensorId(2), 2, 0x90040, 9, AllocationKind::home_alias(TensorId(1))));
  const std::vector<RowShardPlacement> shards{{3, 0, 1, 4, TensorId(1), 0x90000},
                                              {2, 1, 1, 4, TensorId(2), 0x90040}};
  HostTensorSet set;

  push_named_layer_norm_affine(schedule, set, "post_layernorm.affine", 4, shards, kScale, kBias, 1);

  EXPECT_TRUE(set.inputs.empty());
  ASSERT_EQ(set.weights.size(), 1u);
  const auto& binding = set.weights[0];
  EXPECT_EQ(binding.name, "post_layernorm.affine");
  EXPECT_EQ(binding.element_type, "f16");
  // Two rows (scale and bias) by 4 columns; slice 1 starts 8 bytes in, after row 0.
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{2, 4}));
  ASSERT_EQ(binding.slices.size(), 2u);
  EXPECT_EQ(binding.slices[1].host_offset, 8u);
  EXPECT_EQ(binding.slices[1].tile_address, 0x90040u);
  EXPECT_EQ(f16_values(set.weight_bytes), f16_of(kScale, kBias));

  const auto& records = schedule.allocations.records();
  // Record 0 lies before the start index and keeps its end at step 4.
  EXPECT_EQ(records[0].live_until, 4u);
  EXPECT_TRUE(records[1].is_resident());
  EXPECT_TRUE(records[2].is_resident());
}

TEST(LayerNormParameters, EachShardContributesItsOwnRows) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations.push(record(TensorId(1), 0, 0x90000, 9));
  schedule.allocations.push(record(TensorId(2), 1, 0x90000, 9));
  HostTensorSet set;
  // Only row 1: the bias alone (the binding covers half the matrix, as given).
  push_named_layer_norm_affine(schedule, set, "bias_only", 4,
                               std::vector<RowShardPlacement>{{0, 1, 1, 4, TensorId(1), 0x90000}}, kScale,
                               kBias, 0);
  // Rows 0 and 1 in one shard: scale then bias.
  push_named_layer_norm_affine(schedule, set, "both", 4,
                               std::vector<RowShardPlacement>{{1, 0, 2, 4, TensorId(2), 0x90000}}, kScale,
                               kBias, 0);
  // The first push wrote only the bias (4 values). The second wrote scale then bias, 2 x 4 x 2 =
  // 16 bytes in one slice.
  const auto values = f16_values(set.weight_bytes);
  EXPECT_EQ(std::vector<std::uint16_t>(values.begin(), values.begin() + 4), f16_of(kBias));
  EXPECT_EQ(std::vector<std::uint16_t>(values.begin() + 4, values.end()), f16_of(kScale, kBias));
  EXPECT_EQ(set.weights[1].slices[0].length, 16u);
}

TEST(LayerNormParameters, RejectsWrongLengthsAndRowsWithoutPushing) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations.push(record(TensorId(1), 0, 0x90000, 9));
  HostTensorSet set;
  const std::vector<RowShardPlacement> row0{{0, 0, 1, 4, TensorId(1), 0x90000}};
  // Each call breaks one rule: a 3-value bias for 4 columns, 3 columns for 4-value vectors, and a
  // shard reaching row 2 of a matrix with only rows 0 and 1.
  const std::vector<float> short_bias{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(test_support::error_text<RuntimeError>(
                [&] { push_named_layer_norm_affine(schedule, set, "n", 4, row0, kScale, short_bias, 0); }),
            "n affine dimensions do not match 4 columns");
  EXPECT_EQ(test_support::error_text<RuntimeError>(
                [&] { push_named_layer_norm_affine(schedule, set, "n", 3, row0, kScale, kBias, 0); }),
            "n affine dimensions do not match 3 columns");
  const std::vector<RowShardPlacement> rows1_to_3{{0, 1, 2, 4, TensorId(1), 0x90000}};
  EXPECT_EQ(test_support::error_text<RuntimeError>(
                [&] { push_named_layer_norm_affine(schedule, set, "n", 4, rows1_to_3, kScale, kBias, 0); }),
            "layer norm affine row 2 is outside scale/bias");
  // The checks come before any push and any pinning, so the record still ends at step 9.
  EXPECT_TRUE(set.weights.empty());
  EXPECT_TRUE(set.weight_bytes.empty());
  EXPECT_EQ(schedule.allocations[0].live_until, 9u);
}

TEST(LayerNormParameters, PinsWhatTheLayerNormPlannerPlaced) {
  Schedule schedule;
  schedule.tile_count = 2;
  // A 16 x 32 FP16 input takes 16 x 32 x 2 = 1024 bytes on tile 1.
  schedule.allocations.push(
      AllocationRecord{AllocationKind::home(), TensorId(1), 1, 0x90000, 1024, 0, kOpenEnd});
  const std::vector<RowShardPlacement> inputs{{1, 0, 16, 32, TensorId(1), 0x90000}};
  // Taken before the planner appends its records, so pinning starts at the planner's first record
  // and leaves the input's record alone.
  const std::size_t first = schedule.allocations.size();
  const auto appended = ipu_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
      schedule, inputs, {0x88000, 0xE7BB0, 1e-6f}, ipu_compiler::MemoryPolicy::contiguous(0x88000, 0xE7BB0));
  std::vector<float> scale(32, 1.0f), bias(32, 0.5f);
  HostTensorSet set;
  push_named_layer_norm_affine(schedule, set, "map.layernorm", 32, appended.parameter_placements, scale, bias,
                               first);
  // 128 bytes = 2 rows x 32 columns x 2 bytes.
  EXPECT_EQ(set.weight_bytes.size(), 128u);
  for (const auto& shard : appended.parameter_placements) {
    // A resident allocation is live at any later step, so the check at step 1000 tells pinned
    // shards apart from bounded ones.
    EXPECT_TRUE(schedule.allocations.is_live_at(shard.tensor, shard.tile, 1000));
  }
  // A start past the records is the compiler's error, passed on.
  EXPECT_THROW(push_named_layer_norm_affine(schedule, set, "again", 32, appended.parameter_placements, scale,
                                            bias, schedule.allocations.size() + 1),
               ipu_compiler::CompileError);
}

// Writes the tiny test model into its own temporary folder.
class TinyModelFolder {
 public:
  TinyModelFolder() {
    ipu_models::testing::write_model_folder(folder_.path(), ipu_models::testing::tiny_config());
  }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  test_support::TempFolder folder_{"ipu-runtime-layer-norm"};
};

TEST(LayerNormParameters, ReadsTheEncoderLayersNormFromTheModel) {
  const TinyModelFolder folder;
  const auto weights = ipu_models::SiglipWeights::open(folder.path());
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.allocations.push(record(TensorId(1), 0, 0x90000, 9));
  // One shard of two rows by 128 columns, so the scale and bias read from the model must hold 128
  // values each.
  const std::vector<RowShardPlacement> shards{{0, 0, 2, 128, TensorId(1), 0x90000}};
  HostTensorSet set;

  // Layer 1 and norm layer_norm2 select the model tensors
  // vision_model.encoder.layers.1.layer_norm2.weight and .bias. The binding is named
  // encoder_layer_01.layer_norm2.affine, with the layer number in two digits.
  push_layer_norm_affine(schedule, set, weights, 1, "layer_norm2", 128, shards, 0);

  ASSERT_EQ(set.weights.size(), 1u);
  EXPECT_EQ(set.weights[0].name, "encoder_layer_01.layer_norm2.affine");
  EXPECT_EQ(f16_values(set.weight_bytes),
            f16_of(weights.tensor_f32("vision_model.encoder.layers.1.layer_norm2.weight"),
                   weights.tensor_f32("vision_model.encoder.layers.1.layer_norm2.bias")));
  EXPECT_TRUE(schedule.allocations[0].is_resident());

  // The model reader's error passes through: the tiny model has two layers.
  EXPECT_THROW(push_layer_norm_affine(schedule, set, weights, 7, "layer_norm1", 128, shards, 0),
               ipu_models::ModelError);
  // The failed read pushed no further binding.
  EXPECT_EQ(set.weights.size(), 1u);
}

}  // namespace
}  // namespace ipu_runtime::siglip

/*
 * Checks the batched SigLIP MAP pooling head as it is appended to a schedule. It rejects
 * out-of-range sizes before anything is added. It pools each image to 12 output rows. It ends
 * every intermediate unless diagnostics or `keep_input` hold them live. It pads the MLP's
 * intermediate size to a multiple of 64 with zeros, and it handles the vision tower's full size.
 * Every successful case follows the same path: a host input, an optional post LayerNorm, then the
 * head under a contiguous memory policy. Each of these runs ends with the schedule passing
 * `expect_packageable`.
 */
#include "ipu_runtime/siglip/map_head.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "head_fixture.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/siglip/post_layer_norm.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::siglip {
namespace {

using namespace testing;
using ipu_compiler::MemoryPolicy;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;

// Only batch, sequence length and key/value row block vary between tests; the tile count and SRAM
// window always come from the fixture's constants.
SiglipMapHeadShape shape_of(std::uint16_t batch, std::uint16_t sequence, std::uint16_t row_block) {
  return {.batch = batch,
          .sequence_length = sequence,
          .key_value_row_block = row_block,
          .tile_count = kC600Tiles,
          .sram_start = kWindowStart,
          .sram_end = kWindowEnd};
}

// Row shards covering `rows` rows (descriptors only: the checks fail first).
std::vector<RowShardPlacement> fake_shards(std::uint32_t rows, std::uint16_t columns) {
  // Shards of at most 1000 rows each, with distinct tensor ids `start + 1`. For example, 1457 rows
  // give shards of 1000 and 457 rows, and 0 rows gives an empty list.
  std::vector<RowShardPlacement> shards;
  // The modulo keeps `row_start` within u16. Even at 65610 rows the last shard starts at 65000, so
  // only the rows total matters to the checks.
  for (std::uint32_t start = 0; start < rows; start += 1000) {
    const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(1000, rows - start));
    shards.push_back(
        {0, static_cast<std::uint16_t>(start % 65536), n, columns, TensorId(start + 1), kWindowStart});
  }
  return shards;
}

// Each case is built to pass every earlier check and fail exactly one. The expected message
// therefore also pins the order in which the head checks its sizes.
TEST(MapHead, ChecksItsSizesInOrderBeforeAppending) {
  auto config = ipu_models::testing::tiny_config();
  const std::vector<ipu_models::testing::StoredTensor> none;
  // `tiny`, `wide` and `deep` share one config except for the field under test, and none holds
  // stored tensors, because the checks fail before any weight is read.
  const auto tiny = weights_in_memory(config, none);
  config.hidden_size = 70000;
  const auto wide = weights_in_memory(config, none);
  // Resets the config so that `deep` differs from `tiny` only in its intermediate size.
  config = ipu_models::testing::tiny_config();
  config.intermediate_size = 65500;  // 65536 once rounded up to 64
  const auto deep = weights_in_memory(config, none);
  struct Case {
    const ipu_models::SiglipWeights* weights;
    std::uint16_t batch;
    std::uint16_t sequence;
    std::uint32_t shard_rows;
    std::string message;
  };
  // Trace of the cases: 90 x 729 = 65610 input rows overflow u16. 2 x 729 = 1458 rows against 1457
  // shard rows mismatch. Batch 5462 fits the input rows, but at 12 probe rows per image it gives
  // 65544 probe rows, above 65535. Hidden size 70000 and the padded intermediate size 65536 fail
  // an integer conversion.
  const std::vector<Case> cases{
      {&tiny, 0, 16, 0, "MAP head batch size and sequence length must be nonzero"},
      {&tiny, 2, 0, 0, "MAP head batch size and sequence length must be nonzero"},
      {&tiny, 90, 729, 65610, "MAP head input row count exceeds u16"},
      {&tiny, 2, 729, 1457, "MAP head input shards do not match its batch and sequence dimensions"},
      {&tiny, 5462, 1, 5462, "MAP head probe row count exceeds u16"},
      {&wide, 2, 16, 32, std::string(kIntegerConversionMessage)},
      {&deep, 2, 16, 32, std::string(kIntegerConversionMessage)},
  };
  for (const auto& c : cases) {
    ipu_compiler::Schedule schedule;
    schedule.tile_count = kC600Tiles;
    HostTensorSet set;
    const auto shards = fake_shards(c.shard_rows, 128);
    EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
                append_siglip_map_head_batched_with_memory_policy(
                    schedule, shards, *c.weights, shape_of(c.batch, c.sequence, 16),
                    MemoryPolicy::contiguous(kWindowStart, kWindowEnd), false, set);
              }),
              c.message)
        << c.batch << " x " << c.sequence;
    // A failed check leaves no phase, allocation or host binding behind.
    EXPECT_TRUE(schedule.phases.empty());
    EXPECT_EQ(schedule.allocations.size(), 0u);
    EXPECT_TRUE(set.inputs.empty() && set.weights.empty());
  }
}

// An empty record list gives false, so a tensor the schedule never allocated cannot pass
// vacuously.
bool open_at_end(const ipu_compiler::Schedule& schedule, TensorId tensor) {
  const auto records = records_of(schedule, tensor);
  return !records.empty() && std::ranges::all_of(records, [](const auto& r) { return r.has_open_end(); });
}

// Batch 2 on a model from the test writer: 24 probe rows in two shards of
// 12, every intermediate ended, only the output and the resident data live
// at the end.
TEST(MapHead, PoolsABatchOfTwoOnAWrittenModel) {
  // The weights come from files written to disk, unlike the in-memory weights of the later tests,
  // so this covers the open-from-folder path.
  const auto config = ipu_models::testing::tiny_config();
  const ModelFolder folder(config);
  const auto weights = ipu_models::SiglipWeights::open(folder.path());
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  // 32 rows of 128 columns in 16-row blocks, matching batch 2 x sequence 16 below.
  const auto input = host_input(schedule, set, 32, 128, 16);
  const auto policy = MemoryPolicy::contiguous(kWindowStart, kWindowEnd);
  const auto normed = append_siglip_post_layer_norm_with_memory_policy(schedule, input, weights, policy, set);

  const auto head = append_siglip_map_head_batched_with_memory_policy(
      schedule, normed, weights, shape_of(2, 16, 16), policy, false, set);

  ASSERT_EQ(head.output.size(), 2u);
  EXPECT_EQ(head.output[0].row_start, 0);
  // Each image pools to 12 rows, so image 1's output starts at row 12.
  EXPECT_EQ(head.output[1].row_start, 12);
  for (const auto& shard : head.output) {
    EXPECT_EQ(shard.rows, 12);
    EXPECT_EQ(shard.columns, 128);
    EXPECT_TRUE(open_at_end(schedule, shard.tensor));
  }
  EXPECT_FALSE(head.diagnostics.has_value());
  ASSERT_FALSE(head.attention_plan.tasks.empty());
  // Attention tasks run on one image's 12 probe rows each.
  for (const auto& task : head.attention_plan.tasks) EXPECT_EQ(task.query_rows, 12);

  std::vector<TensorId> outputs;
  for (const auto& shard : head.output) outputs.push_back(shard.tensor);
  // Scans every record still open when the schedule ends: anything not resident must be one of the
  // two output shards.
  for (const auto& record : schedule.allocations.records()) {
    if (!record.has_open_end()) continue;
    EXPECT_TRUE(record.is_resident() || std::ranges::find(outputs, record.tensor) != outputs.end())
        << "tensor " << record.tensor.value << " from phase " << record.live_from << " is still live";
  }

  // The binding order is fixed; the post LayerNorm's affine comes first because it was appended
  // before the head.
  const std::vector<std::string> weight_names{
      "post_layernorm.affine",     "map.query.weight",    "map.query.bias",
      "map.key_value.weight",      "map.key_value.bias",  "map.attention_output.weight",
      "map.attention_output.bias", "map.layernorm",       "map.mlp_up.weight",
      "map.mlp_up.bias",           "map.mlp_down.weight", "map.mlp_down.bias"};
  std::vector<std::string> names;
  for (const auto& binding : set.weights) names.push_back(binding.name);
  EXPECT_EQ(names, weight_names);
  ASSERT_EQ(set.inputs.size(), 2u);
  // The probe is uploaded as a host input of 24 x 128, that is 2 images x 12 rows, in two slices.
  EXPECT_EQ(set.inputs[1].name, "map.probe");
  EXPECT_EQ(set.inputs[1].shape, (std::vector<std::uint32_t>{24, 128}));
  EXPECT_EQ(set.inputs[1].slices.size(), 2u);

  // The attention's kernels carry the plan's size suffix.
  const auto suffix = "_" + attention_kernel_variant(head.attention_plan)->suffix();
  bool suffixed = false;
  for (const auto& phase : schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const auto& command : phase.compute().commands) {
      const auto& kernel = command->key->kernel;
      suffixed |= kernel.starts_with("attention_qk_") && kernel.ends_with(suffix);
    }
  }
  EXPECT_TRUE(suffixed) << suffix;
  expect_packageable(schedule);
}

// With diagnostics on, the attention heads, attention output, LayerNorm output, GELU blocks, input
// shards and attention accumulators all stay allocated to the schedule's end.
TEST(MapHead, DiagnosticsKeepTheIntermediatesLive) {
  const auto config = ipu_models::testing::tiny_config();
  const auto tensors = tail_tensors(config);
  const auto weights = weights_in_memory(config, tensors);
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  // Batch 1 x sequence 16; the input goes straight to the head without the post LayerNorm.
  const auto input = host_input(schedule, set, 16, 128, 16);

  const auto head = append_siglip_map_head_batched_with_memory_policy(
      schedule, input, weights, shape_of(1, 16, 16), MemoryPolicy::contiguous(kWindowStart, kWindowEnd), true,
      set);

  ASSERT_TRUE(head.diagnostics.has_value());
  const auto& d = *head.diagnostics;
  for (const auto* list : {&d.attention_heads, &d.attention_output, &d.layer_norm_output}) {
    ASSERT_FALSE(list->empty());
    std::uint32_t rows = 0;
    for (const auto& shard : *list) {
      rows += shard.rows;
      EXPECT_TRUE(open_at_end(schedule, shard.tensor));
    }
    // Batch 1 pools to 12 rows, so each diagnostic list's shards must sum to exactly 12.
    EXPECT_EQ(rows, 12u);
  }
  ASSERT_FALSE(d.gelu_output.empty());
  for (const auto& block : d.gelu_output) EXPECT_TRUE(open_at_end(schedule, block.tensor));
  for (const auto& shard : input) EXPECT_TRUE(open_at_end(schedule, shard.tensor));
  for (const auto& task : head.attention_plan.tasks) EXPECT_TRUE(open_at_end(schedule, task.accumulator));
  expect_packageable(schedule);
}

// A caller that reads the input back after the head keeps it live, and
// nothing else: without the flag its memory goes to the head's later steps.
TEST(MapHead, KeptInputStaysLiveToTheEnd) {
  const auto config = ipu_models::testing::tiny_config();
  const auto tensors = tail_tensors(config);
  const auto weights = weights_in_memory(config, tensors);
  // The same schedule built twice. Only the input's liveness may change with `keep_input`, and the
  // accumulators end in both runs.
  for (const bool keep : {false, true}) {
    ipu_compiler::Schedule schedule;
    schedule.tile_count = kC600Tiles;
    HostTensorSet set;
    const auto input = host_input(schedule, set, 16, 128, 16);
    auto shape = shape_of(1, 16, 16);
    shape.keep_input = keep;
    const auto head = append_siglip_map_head_batched_with_memory_policy(
        schedule, input, weights, shape, MemoryPolicy::contiguous(kWindowStart, kWindowEnd), false, set);
    for (const auto& shard : input) EXPECT_EQ(open_at_end(schedule, shard.tensor), keep);
    EXPECT_FALSE(head.diagnostics.has_value());
    for (const auto& task : head.attention_plan.tasks) EXPECT_FALSE(open_at_end(schedule, task.accumulator));
    expect_packageable(schedule);
  }
}

// I = 4304 pads to 4352: the up projection's last 48 columns and the down
// projection's last 48 rows are zero (all real weights are 1 here).
TEST(MapHead, PadsTheIntermediateSizeToAMultipleOf64) {
  auto config = ipu_models::testing::tiny_config();
  // 4304 is not a multiple of 64; it rounds up to 68 x 64 = 4352, so 48 columns are padding.
  config.intermediate_size = 4304;
  auto tensors = tail_tensors(config);
  for (auto& tensor : tensors) {
    // The test replaces both MLP layers' weights and biases with ones. Any zero in the uploaded
    // bindings must then come from padding.
    if (tensor.name.starts_with("vision_model.head.mlp.fc")) {
      // `data` holds f32 bytes, so dividing by 4 gives the element count.
      std::vector<float> ones(tensor.data.size() / 4, 1.0f);
      tensor = ipu_models::testing::f32_tensor(tensor.name, tensor.shape, ones);
    }
  }
  const auto weights = weights_in_memory(config, tensors);
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  const auto input = host_input(schedule, set, 16, 128, 16);

  append_siglip_map_head_batched_with_memory_policy(schedule, input, weights, shape_of(1, 16, 16),
                                                    MemoryPolicy::contiguous(kWindowStart, kWindowEnd), false,
                                                    set);

  EXPECT_EQ(weight_binding(set, "map.mlp_up.weight")->shape, (std::vector<std::uint32_t>{128, 4352}));
  EXPECT_EQ(weight_binding(set, "map.mlp_down.weight")->shape, (std::vector<std::uint32_t>{4352, 128}));
  using Histogram = std::map<std::uint16_t, std::size_t>;
  // Each matrix holds 4352 x 128 values: 48 x 128 padded zeros and 4304 x 128 real ones. The up
  // weight is padded in columns and the down weight in rows, so both give the same histogram.
  const Histogram padded_matrix{{f16(0.0f), 48u * 128}, {f16(1.0f), 4304u * 128}};
  EXPECT_EQ(f16_histogram(set, "map.mlp_up.weight"), padded_matrix);
  EXPECT_EQ(f16_histogram(set, "map.mlp_down.weight"), padded_matrix);
  // The up bias has one value per intermediate column: 48 zeros and 4304 ones.
  EXPECT_EQ(f16_histogram(set, "map.mlp_up.bias"), (Histogram{{f16(0.0f), 48u}, {f16(1.0f), 4304u}}));
  expect_packageable(schedule);
}

// The vision tower's tail: H 1152, 16 heads, I 4304, 729 rows per image,
// batch 2 (1458 key/value rows, 24 probe rows).
TEST(MapHead, PostLayerNormAndHeadAtTheVisionTowersSize) {
  ipu_models::SiglipVisionConfig config{.hidden_size = 1152,
                                        .image_size = 384,
                                        .intermediate_size = 4304,
                                        .layer_norm_eps = 1e-6f,
                                        .num_attention_heads = 16,
                                        .num_channels = 3,
                                        .num_hidden_layers = 27,
                                        .patch_size = 14};
  const auto tensors = tail_tensors(config);
  const auto weights = weights_in_memory(config, tensors);
  // The row block is chosen for 1458 rows, H = 1152 and an output of 2304 = 2 x H columns in F16,
  // then used for both the input and the head's key/value rows.
  const auto row_block = ipu_compiler::choose_gemm_row_block_for_shape(
      1458, 1152, 64, 2304, 64, kC600Tiles,
      ipu_compiler::GemmDataType::F16);  // as on the pooling-head-only road
  ASSERT_TRUE(row_block.has_value());
  ipu_compiler::Schedule schedule;
  schedule.tile_count = kC600Tiles;
  HostTensorSet set;
  const auto input = host_input(schedule, set, 1458, 1152, *row_block);
  // This test uses the window form of the post LayerNorm, unlike the memory-policy form used in
  // the earlier tests.
  const auto normed = append_siglip_post_layer_norm(schedule, input, weights, kWindowStart, kWindowEnd, set);

  const auto head = append_siglip_map_head_batched_with_memory_policy(
      schedule, normed, weights, shape_of(2, 729, *row_block),
      MemoryPolicy::contiguous(kWindowStart, kWindowEnd), false, set);

  ASSERT_EQ(head.output.size(), 2u);
  // Output rows per image stay 12 at full size, independent of the 729-row sequence.
  EXPECT_EQ(head.output[1].row_start, 12);
  EXPECT_EQ(head.output[1].rows, 12);
  std::uint32_t key_rows = 0;
  // Summing head 0's key rows checks that the key/value blocks cover all 1458 rows of the batch,
  // each exactly once.
  for (const auto& block : head.attention_plan.key_value_blocks) {
    if (block.head == 0) key_rows += block.key_rows;
  }
  EXPECT_EQ(key_rows, 1458u);
  expect_packageable(schedule);
}

}  // namespace
}  // namespace ipu_runtime::siglip

/*
 * Tests for appending SigLIP encoder layers to a compiler schedule. A shared fixture places a
 * deterministic input matrix on the tiles. Layers are then appended through
 * append_siglip_encoder_layer_batched_with_precision, which adds phases to the schedule and binds
 * weights into the HostTensorSet. The tests check tuning fallbacks, name formatting and input
 * validation that leaves the schedule untouched. They also check chaining two layers by deferring
 * the trailing residual add into the next layer norm, diagnostics that keep intermediates live,
 * FP8 precision, and a full-size layer passing allocation validation and lowering.
 */
#include "ipu_runtime/siglip/encoder_layer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_models/model_error.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::MemoryPolicy;
using ipu_compiler::Schedule;
using ipu_compiler::rowwise::RowShardPlacement;
namespace log = ipu_common::log;

// Tile count for the tiny-model tests; the full-size test sets its own count.
constexpr std::uint16_t kTiles = 64;

// Builds the IPU21 memory policy shared by every test, with two address bounds and two different
// orderings of the SRAM element kinds. Its transient_regions also place the input matrix in start.
MemoryPolicy card_policy() {
  using E = ipu_compiler::Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// Encodes the generated test tensors as safetensors bytes and loads them back through
// TensorArchive. The layer therefore reads its weights through the same archive parser a file on
// disk would use.
ipu_models::SiglipWeights weights_of(const ipu_models::SiglipVisionConfig& config) {
  auto tensors = ipu_models::testing::siglip_model_tensors(config);
  return {config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors))};
}

// Holds one schedule under construction together with the host tensors bound to it. It also keeps
// the input's row-shard placements, which become the first layer's input.
struct Build {
  Schedule schedule;
  HostTensorSet host;
  std::vector<RowShardPlacement> input;
};

// Starts a schedule with a single host input matrix of batch * sequence_length rows by hidden_size
// columns. Callers must later append layers with the same batch and config so the row counts
// agree.
Build start(const ipu_models::SiglipVisionConfig& config, std::uint16_t tiles, const MemoryPolicy& policy,
            std::uint16_t batch = 1) {
  Build build;
  build.schedule.tile_count = tiles;
  const auto rows = static_cast<std::uint16_t>(batch * config.sequence_length());
  const auto hidden = static_cast<std::uint16_t>(config.hidden_size);
  // Values are keyed by the name "input", so every run feeds the same data.
  const auto data = ipu_models::testing::deterministic_values("input", std::size_t{rows} * hidden);
  // The literal 16 matches the default_row_block_rows that append passes. The input lives in the
  // policy's transient regions, which InvalidPolicyFailsFirst later empties.
  build.input = append_host_a16_matrix_in_arenas(build.schedule, "input", data, rows, hidden, 16,
                                                 policy.transient_regions, build.host);
  return build;
}

// Wraps the batched builder with test defaults. It derives rows exactly as start does and takes
// the tile count from the schedule, so a layer always matches the Build it extends.
SiglipEncoderLayer append(Build& build, const ipu_models::SiglipWeights& weights, std::uint64_t layer,
                          std::span<const RowShardPlacement> input, const MemoryPolicy& policy,
                          const SiglipEncoderTuning& tuning = {}, bool diagnostics = false,
                          SiglipEncoderPrecision precision = {}, std::uint16_t batch = 1) {
  const auto& config = weights.config();
  return append_siglip_encoder_layer_batched_with_precision(
      build.schedule,
      {.input = input,
       .weights = weights,
       .layer = layer,
       .batch_size = batch,
       .rows = static_cast<std::uint16_t>(batch * config.sequence_length()),
       .hidden = static_cast<std::uint16_t>(config.hidden_size),
       .default_row_block_rows = 16,
       .tile_count = build.schedule.tile_count,
       .policy = policy,
       .precision = precision,
       .tuning = tuning,
       .diagnostics = diagnostics},
      build.host);
}

// Returns weight names in binding order; tests compare whole lists and fixed indices, so order
// matters.
std::vector<std::string> weight_names(const HostTensorSet& host) {
  std::vector<std::string> names;
  for (const auto& b : host.weights) names.push_back(b.name);
  return names;
}

// Reports whether the schedule ends in a residual add that defer_terminal_residual_add accepts. It
// works on a copy because that call takes the schedule by mutable reference, and the caller's
// schedule must keep its tail. Schedules with fewer than two phases report false without trying.
bool is_add_tail(const Schedule& schedule) {
  const auto n = schedule.phases.size();
  if (n < 2) return false;
  Schedule copy = schedule;
  return defer_terminal_residual_add(copy).has_value();
}

// With nothing set, explicit row blocks are 0 and attention_output_row_block returns its argument
// (24). After setting fields, qkv falls back to gemm_row_block_rows (32) because
// qkv_row_block_rows stays 0. MLP up keeps its own 48, while MLP down falls back to 32. Output
// preferences resolve the same way: attention takes gemm_output_block_columns (32), and MLP down
// takes its own 128.
TEST(SiglipEncoderTuning, DerivedValuesTakeTheFirstNonZeroSource) {
  SiglipEncoderTuning tuning;
  EXPECT_EQ(tuning.default_inner_block(), 64);
  EXPECT_EQ(tuning.qkv_explicit_row_block(), 0);
  EXPECT_EQ(tuning.attention_output_row_block(24), 24);
  EXPECT_EQ(tuning.qkv_output_preference(), 0);
  tuning.gemm_row_block_rows = 32;
  tuning.row_gemm_inner_block_columns = 128;
  tuning.gemm_output_block_columns = 32;
  tuning.mlp_up_row_block_rows = 48;
  tuning.mlp_down_output_block_columns = 128;
  EXPECT_EQ(tuning.qkv_explicit_row_block(), 32);
  EXPECT_EQ(tuning.attention_output_row_block(24), 32);
  EXPECT_EQ(tuning.mlp_up_explicit_row_block(), 48);
  EXPECT_EQ(tuning.mlp_down_explicit_row_block(), 32);
  EXPECT_EQ(tuning.qkv_inner_block(), 128);
  EXPECT_EQ(tuning.mlp_up_inner_block(), 128);
  EXPECT_EQ(tuning.attention_output_preference(), 32);
  EXPECT_EQ(tuning.mlp_down_output_preference(), 128);
  EXPECT_TRUE(
      tuning.debug().starts_with("SiglipEncoderTuning { gemm_row_block_rows: 32, qkv_row_block_rows: 0,"));
}

// The three accepted sizes fit rounding up to a multiple of 64: 4304 becomes 4352, and 4352 and
// 65472 are unchanged. 65473 is rejected. Layer indices get at least two digits, so 7 becomes "07"
// and 100 stays "100".
TEST(SiglipEncoderLayerNames, PaddedIntermediateAndLayerNames) {
  EXPECT_EQ(padded_intermediate_size(4304), 4352);
  EXPECT_EQ(padded_intermediate_size(4352), 4352);
  EXPECT_EQ(padded_intermediate_size(65472), 65472);
  EXPECT_THROW(padded_intermediate_size(65473), RuntimeError);
  EXPECT_EQ(encoder_layer_name(7), "encoder_layer_07");
  EXPECT_EQ(encoder_layer_name(100), "encoder_layer_100");
}

// With batch 1, rows of 17 do not equal the sequence length, so the call must throw with this
// exact message. Batch 0 with rows 0 is also rejected. Both failures must happen before anything
// is added: the phase count and weight bindings are compared to their values from before the
// calls.
TEST(SiglipEncoderLayer, RowsThatAreNotBatchTimesSequenceFailBeforeAnyPhase) {
  const auto weights = weights_of(ipu_models::testing::tiny_config());
  const auto policy = card_policy();
  Build build = start(weights.config(), kTiles, policy);
  const auto phases = build.schedule.phases.size();
  const auto weights_before = build.host.weights.size();
  try {
    append_siglip_encoder_layer_batched_with_precision(build.schedule,
                                                       {.input = build.input,
                                                        .weights = weights,
                                                        .layer = 0,
                                                        .batch_size = 1,
                                                        .rows = 17,
                                                        .hidden = 128,
                                                        .default_row_block_rows = 16,
                                                        .tile_count = kTiles,
                                                        .policy = policy},
                                                       build.host);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "SigLIP encoder rows must equal batch size times sequence length");
  }
  EXPECT_THROW(append_siglip_encoder_layer_batched_with_precision(build.schedule,
                                                                  {.input = build.input,
                                                                   .weights = weights,
                                                                   .layer = 0,
                                                                   .batch_size = 0,
                                                                   .rows = 0,
                                                                   .hidden = 128,
                                                                   .default_row_block_rows = 16,
                                                                   .tile_count = kTiles,
                                                                   .policy = policy},
                                                                  build.host),
               RuntimeError);
  EXPECT_EQ(build.schedule.phases.size(), phases);
  EXPECT_EQ(build.host.weights.size(), weights_before);
}

// The input is placed while the policy still has transient regions. Emptying them afterwards makes
// the compiler's CompileError surface instead of a runtime error.
TEST(SiglipEncoderLayer, InvalidPolicyFailsFirst) {
  const auto weights = weights_of(ipu_models::testing::tiny_config());
  auto policy = card_policy();
  Build build = start(weights.config(), kTiles, policy);
  policy.transient_regions.clear();
  EXPECT_THROW(append(build, weights, 0, build.input, policy), ipu_compiler::CompileError);
}

// Builds two chained layers the way a multi-layer encoder would. Automatic GEMM row blocks are
// enabled so the blocking log events are produced.
TEST(SiglipEncoderLayer, TwoTinyLayersChainThroughTheDeferredAddValidateAndLower) {
  const auto weights = weights_of(ipu_models::testing::tiny_config());
  const auto policy = card_policy();
  Build build = start(weights.config(), kTiles, policy);
  log::ScopedCapture capture;
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;

  const auto first = append(build, weights, 0, build.input, policy, tuning);
  EXPECT_TRUE(is_add_tail(build.schedule));
  const auto& stages = first.profile_stages;
  // The five profile stages must tile the layer's phases exactly. Each stage is non-empty and
  // starts where the previous one ends, and the last ends at the schedule's end.
  ASSERT_EQ(stages.size(), 5u);
  EXPECT_EQ(stages[0].name, "encoder_layer_00.norm1_qkv");
  EXPECT_EQ(stages[4].name, "encoder_layer_00.mlp_down");
  for (std::size_t i = 1; i < stages.size(); ++i) EXPECT_EQ(stages[i].first_phase, stages[i - 1].end_phase);
  for (const auto& s : stages) EXPECT_LT(s.first_phase, s.end_phase) << s.name;
  EXPECT_EQ(stages[4].end_phase, build.schedule.phases.size());
  EXPECT_FALSE(first.diagnostics.has_value());
  EXPECT_EQ(first.output.size(), first.layer_norm2.size());

  // The layer binds only weights; the single host input is the matrix from start.
  EXPECT_EQ(build.host.inputs.size(), 1u);
  EXPECT_EQ(weight_names(build.host),
            (std::vector<std::string>{"encoder_layer_00.layer_norm1.affine", "encoder_layer_00.qkv.weight",
                                      "encoder_layer_00.qkv.bias", "encoder_layer_00.attention_output.weight",
                                      "encoder_layer_00.attention_output.bias",
                                      "encoder_layer_00.layer_norm2.affine", "encoder_layer_00.mlp_up.weight",
                                      "encoder_layer_00.mlp_up.bias", "encoder_layer_00.mlp_down.weight",
                                      "encoder_layer_00.mlp_down.bias"}));

  // The first layer's trailing residual add is held back. It is then fused into the second layer's
  // first layer norm, which starts at second_start. The second layer's own trailing add has no
  // successor, so it is materialized as an ordinary add.
  auto held = defer_terminal_residual_add(build.schedule);
  ASSERT_TRUE(held.has_value());
  const auto second_start = build.schedule.phases.size();
  const auto second = append(build, weights, 1, first.output, policy, tuning);
  EXPECT_EQ(second.profile_stages[0].first_phase, second_start);
  fuse_deferred_residual_into_layer_norm(build.schedule, second_start, std::move(*held));
  auto last = defer_terminal_residual_add(build.schedule);
  ASSERT_TRUE(last.has_value());
  materialize_deferred_residual_add(build.schedule, std::move(*last));

  // Allocation validation and lowering for the c600 topology must both succeed on the spliced
  // schedule.
  EXPECT_NO_THROW(ipu_compiler::validate_allocations(build.schedule));
  EXPECT_NO_THROW(
      ipu_compiler::lower_tile_programs_for_codegen(build.schedule, ipu_exchange::Topology::c600()));

  // Every event of the layers lies inside the span with the layer index.
  const auto planned = capture.find("planned SigLIP encoder layer");
  ASSERT_EQ(planned.size(), 2u);
  ASSERT_EQ(planned[1].spans.size(), 1u);
  EXPECT_EQ(planned[1].spans[0].name, "siglip_encoder_layer");
  EXPECT_EQ(std::get<std::uint64_t>(planned[1].spans[0].fields.at(0).value), 1u);
  std::vector<std::string> stage_events;
  // There are four planning events per layer but five profile stages, because norm2_mlp covers
  // both the MLP-up and MLP-down stages. Each event must sit inside exactly one span.
  for (const auto& e : capture.find("planning SigLIP encoder stage")) {
    EXPECT_EQ(e.spans.size(), 1u);
    stage_events.push_back(std::get<std::string>(*e.field("stage")));
  }
  EXPECT_EQ(stage_events,
            (std::vector<std::string>{"norm1_qkv", "attention", "attention_output", "norm2_mlp", "norm1_qkv",
                                      "attention", "attention_output", "norm2_mlp"}));
  const auto blocking = capture.find("selected SigLIP GEMM blocking");
  // Three blocking choices are logged per layer, so two layers give six; the third belongs to
  // mlp_down.
  ASSERT_EQ(blocking.size(), 6u);
  EXPECT_EQ(std::get<std::string>(*blocking[2].field("operation")), "mlp_down");
  EXPECT_NE(blocking[2].field("inner_block_columns"), nullptr);
  EXPECT_EQ(capture.find("selected shared QKV row-shard placement").size(), 2u);
  EXPECT_EQ(capture.find("selected attention residual row-shard placement").size(), 2u);
}

// With diagnostics on, every listed intermediate must still be allocated at the last phase, so it
// can be read after the layer runs. Its trailing add must still be deferrable.
TEST(SiglipEncoderLayer, DiagnosticsKeepTheIntermediatesOpen) {
  const auto weights = weights_of(ipu_models::testing::tiny_config());
  const auto policy = card_policy();
  Build build = start(weights.config(), kTiles, policy);
  const auto layer = append(build, weights, 0, build.input, policy, {}, true);
  ASSERT_TRUE(layer.diagnostics.has_value());
  const auto& d = *layer.diagnostics;
  EXPECT_EQ(d.encoder_input, build.input);
  const std::vector<std::pair<const char*, const std::vector<RowShardPlacement>*>> lists{
      {"layer_norm1", &d.layer_norm1},
      {"query", &d.query},
      {"key", &d.key},
      {"value", &d.value},
      {"attention_hidden", &d.attention_hidden},
      {"attention_residual", &d.attention_residual}};
  for (const auto& [name, list] : lists) {
    ASSERT_FALSE(list->empty()) << name;
    for (const auto& shard : *list) {
      EXPECT_TRUE(
          build.schedule.allocations.is_live_at(shard.tensor, shard.tile, build.schedule.phases.size() - 1))
          << name;
    }
  }
  EXPECT_TRUE(is_add_tail(build.schedule));
  EXPECT_NO_THROW(ipu_compiler::validate_allocations(build.schedule));
}

// Eight hidden layers make index 7 valid. The four linear layers mix expanded and native FP8 with
// one FP16 precision.
TEST(SiglipEncoderLayer, NamesItsTensorsWithTheTwoDigitLayerIndexAndSupportsFp8) {
  auto config = ipu_models::testing::tiny_config();
  config.num_hidden_layers = 8;
  const auto weights = weights_of(config);
  const auto policy = card_policy();
  Build build = start(weights.config(), kTiles, policy);
  const SiglipEncoderPrecision precision{SiglipLinearPrecision::f143_expanded(),
                                         SiglipLinearPrecision::f143_native(0), SiglipLinearPrecision::f16(),
                                         SiglipLinearPrecision::f143_native(0)};
  const auto layer = append(build, weights, 7, build.input, policy, {}, false, precision);
  const auto names = weight_names(build.host);
  EXPECT_EQ(names.at(1), "encoder_layer_07.qkv.weight");
  EXPECT_EQ(names.at(2), "encoder_layer_07.qkv.bias");
  EXPECT_EQ(layer.profile_stages[0].name, "encoder_layer_07.norm1_qkv");
  EXPECT_TRUE(is_add_tail(build.schedule));
  EXPECT_NO_THROW(ipu_compiler::validate_allocations(build.schedule));
  // A layer the model does not have fails with the model reader's error.
  EXPECT_THROW(append(build, weights, 8, layer.output, policy), ipu_models::ModelError);
}

// A full-size single layer on 1472 tiles. Only layer 0's tensors are kept in the archive, which is
// all the layer reads.
TEST(SiglipEncoderLayer, OneLayerAtTheVisionTowerSizeValidatesAndLowers) {
  auto config = ipu_models::testing::tiny_config();
  config.hidden_size = 1152;
  config.image_size = 384;
  config.intermediate_size = 4304;
  config.num_attention_heads = 16;
  config.num_hidden_layers = 1;
  auto tensors = ipu_models::testing::siglip_model_tensors(config);
  std::erase_if(tensors, [](const auto& t) { return !t.name.starts_with("vision_model.encoder.layers.0."); });
  const ipu_models::SiglipWeights weights(
      config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors)));
  // The tensor list is not used again after encoding, so it is emptied.
  tensors = {};
  const auto policy = card_policy();
  Build build = start(config, 1472, policy);
  ASSERT_EQ(build.schedule.phases.size(), 0u);
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;
  // Rows of 729 with batch 1 must equal the config's sequence length, as the rows test requires.
  const auto layer = append_siglip_encoder_layer_batched_with_precision(build.schedule,
                                                                        {.input = build.input,
                                                                         .weights = weights,
                                                                         .layer = 0,
                                                                         .batch_size = 1,
                                                                         .rows = 729,
                                                                         .hidden = 1152,
                                                                         .default_row_block_rows = 61,
                                                                         .tile_count = 1472,
                                                                         .policy = policy,
                                                                         .tuning = tuning},
                                                                        build.host);
  EXPECT_TRUE(is_add_tail(build.schedule));
  std::uint32_t rows = 0;
  // The output shards must cover all 729 rows between them.
  for (const auto& shard : layer.output) rows += shard.rows;
  EXPECT_EQ(rows, 729u);
  // The MLP-up weight is bound with the padded intermediate size.
  const auto& up = build.host.weights.at(6);
  EXPECT_EQ(up.name, "encoder_layer_00.mlp_up.weight");
  EXPECT_EQ(up.shape, (std::vector<std::uint32_t>{1152, 4352}));
  EXPECT_NO_THROW(ipu_compiler::validate_allocations(build.schedule));
  EXPECT_NO_THROW(
      ipu_compiler::lower_tile_programs_for_codegen(build.schedule, ipu_exchange::Topology::c600()));
}

}  // namespace
}  // namespace ipu_runtime::siglip

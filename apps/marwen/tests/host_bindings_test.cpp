/*
 * Tests building host-side bindings: the invocation input bytes, weight read-back verification,
 * finite-check result bindings, and MAP attention buffers. They end with the full
 * bind_host_tensors and output_bindings path on the SmallEncoder graph. The helper weights have
 * known back-to-back slices, and the weight bytes count upward, so the expected bytes of any slice
 * can be read off from its offset. The graph tests check the order of output bindings and that the
 * verification plan matches which outputs are bound.
 */
#include "marwen/host_bindings.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu_exchange/topology.hpp"
#include "marwen/host_input.hpp"
#include "marwen/siglip_stages.hpp"

namespace marwen {
namespace {

using ipu_package::Binding;
using ipu_runtime::blocked_data::HostBytes;
using ipu_runtime::siglip::HostTensorSet;

// n bytes counting up from first, wrapping past 255 as std::uint8_t does.
HostBytes counting_bytes(std::size_t n, std::uint8_t first) {
  HostBytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// F16 binding of shape {1} whose slices lie back to back in host memory: lengths {4, 4} give
// offsets 0 and 4.
Binding weight(std::string name, std::vector<std::uint64_t> lengths) {
  Binding b{std::move(name), "f16", {1}, {}};
  std::uint64_t offset = 0;
  for (auto length : lengths) {
    b.slices.push_back({offset, length, 2, 0x90000});
    offset += length;
  }
  return b;
}

// Tensor set with the given weights and weight bytes counting 0, 1, 2 and so on.
HostTensorSet weights_of(std::vector<Binding> bindings, std::size_t bytes) {
  HostTensorSet set;
  set.weights = std::move(bindings);
  set.weight_bytes = counting_bytes(bytes, 0);
  return set;
}

std::vector<std::string> names(const std::vector<Binding>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.name);
  return out;
}

TEST(HostInput, InvocationsRepeatTheInputsBeforeTheWeights) {
  HostTensorSet set;
  set.input_bytes = counting_bytes(100, 1);
  set.weight_bytes = counting_bytes(1000, 7);
  // Three invocations: the inputs are repeated three times, 3 × 100 = 300 bytes, then the 1000
  // weight bytes follow once, 1300 in all.
  const auto bytes = host_input_bytes(set, 3);
  ASSERT_EQ(bytes.size(), 1300u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(std::equal(set.input_bytes.begin(), set.input_bytes.end(), bytes.begin() + 100 * k)) << k;
  }
  EXPECT_TRUE(std::equal(set.weight_bytes.begin(), set.weight_bytes.end(), bytes.begin() + 300));
  // With zero invocations only the weight bytes remain.
  EXPECT_EQ(host_input_bytes(set, 0).size(), 1000u);
}

TEST(WeightVerification, PrefixesPickBindingsAndTheirBytes) {
  // a.w holds bytes 0 to 7, b.w bytes 8 to 13 and ab.w bytes 14 and 15, which together cover all
  // 16.
  const auto set = weights_of({weight("a.w", {4, 4}), weight("b.w", {6}), weight("ab.w", {2})}, 16);
  // "a" matches "a.w" and "ab.w"; "ab" matches "ab.w" again: one binding each.
  const std::vector<std::string> prefixes = {"a", "ab"};
  const auto verification = weight_verification(set, prefixes);
  // Verification bindings are the matched weights renamed with a verify. prefix, keeping their
  // slices and element type.
  EXPECT_EQ(names(verification.bindings), (std::vector<std::string>{"verify.a.w", "verify.ab.w"}));
  EXPECT_EQ(verification.bindings[0].slices, set.weights[0].slices);
  EXPECT_EQ(verification.bindings[0].element_type, "f16");
  // The expected bytes join the matched slices in order: 0 to 7 from a.w, then 14 and 15 from
  // ab.w.
  const HostBytes expected = {0, 1, 2, 3, 4, 5, 6, 7, 14, 15};
  EXPECT_EQ(verification.expected, expected);

  EXPECT_TRUE(weight_verification(set, std::vector<std::string>{}).bindings.empty());
  // A prefix that matches nothing fails instead of verifying nothing.
  EXPECT_EQ(test::stop_text([&] { (void)weight_verification(set, std::vector<std::string>{"a", "zzz"}); }),
            "IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES prefix \"zzz\" matches no weight (weights are named like "
            "\"a.w\")");
}

TEST(WeightVerification, BindingsMustAddUpToTheWeightBytes) {
  const std::vector<std::string> none_match = {"zzz"};
  // The sum is checked even when no prefix matches.
  EXPECT_EQ(
      test::stop_text([&] { (void)weight_verification(weights_of({weight("a", {8})}, 10), none_match); }),
      "assertion `left == right` failed: verified weight bindings cover the weight bytes\n  left: 8\n right: "
      "10");
  const std::vector<std::string> match = {"a"};
  // With a matching prefix, a 12-byte slice over 10 bytes fails on the read instead.
  EXPECT_EQ(test::stop_text([&] { (void)weight_verification(weights_of({weight("a", {12})}, 10), match); }),
            "range end index 12 out of range for slice of length 10");
  // Without prefixes nothing is checked.
  EXPECT_NO_THROW((void)weight_verification(weights_of({weight("a", {12})}, 10), std::vector<std::string>{}));
}

TEST(FiniteCheckBinding, OneResultRecordPerPlacement) {
  // Placements read as phase, command, address and tile: three checks on tiles 0, 1 and 2.
  const FiniteCheckStage stage{"encoder_layer_01_pre_residual",
                               {{4, 0, 0x60000, 0}, {4, 1, 0x60018, 1}, {9, 0, 0x61000, 2}}};
  const auto binding = finite_check_binding(stage);
  EXPECT_EQ(binding.name, "encoder_layer_01_pre_residual_finite");
  EXPECT_EQ(binding.element_type, "u32");
  // One row of six u32 values per placement, 6 × 4 = 24 bytes, which matches each slice's length
  // and its host offset of 24 × i.
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{3, 6}));
  const auto topology = ipu_exchange::Topology::c600();
  ASSERT_EQ(binding.slices.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(binding.slices[i].host_offset, 24 * i);
    EXPECT_EQ(binding.slices[i].length, 24u);
    // Logical tiles are mapped to physical ones through the C600 topology.
    EXPECT_EQ(binding.slices[i].physical_tile, topology.physical(stage.placements[i].tile));
    EXPECT_EQ(binding.slices[i].tile_address, stage.placements[i].address);
  }
}

TEST(MapAttentionBindings, BufferSizesFollowThePlan) {
  ipu_compiler::attention::FlashAttentionPlan plan;
  plan.head_dimension = 72;  // padded 80
  plan.key_block_rows = 20;  // padded 32
  ipu_compiler::attention::AttentionTaskPlacement task;
  task.query_rows = 3;
  task.tile = 1;
  task.query_address = 0x60000;
  task.output_address = 0x61000;
  // Two tasks of 3 query rows each, so every per-task binding gets two slices, while the single
  // key/value block gives key and value one slice each.
  plan.tasks = {task, task};
  ipu_compiler::attention::AttentionKeyValuePlacement kv;
  kv.bytes = 640;
  kv.key_address = 0x62000;
  kv.value_address = 0x63000;
  plan.key_value_blocks = {kv};
  const auto bindings = map_attention_bindings(plan);
  EXPECT_EQ(names(bindings),
            (std::vector<std::string>{"map_attention_query", "map_attention_key", "map_attention_value",
                                      "map_attention_accumulator", "map_attention_scores",
                                      "map_attention_weights", "map_attention_task_output"}));
  // Query is 3 × 80 × 2 with the padded head dimension, the accumulator 3 × (4 × 72 + 8) with the
  // unpadded one, and weights 3 × 2 × 32 with the padded key rows. Key and value take the block's
  // 640 bytes.
  const std::vector<std::uint64_t> lengths = {3 * 80 * 2, 640,        640,       3 * (4 * 72 + 8),
                                              3 * 2 * 80, 3 * 2 * 32, 3 * 2 * 72};
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    EXPECT_EQ(b.slices.front().length, lengths[i]) << b.name;
    // A second slice follows the first in host memory; a single slice starts at 0.
    EXPECT_EQ(b.slices.back().host_offset, b.slices.size() == 2 ? lengths[i] : 0) << b.name;
    const std::uint32_t element = b.element_type == "f32" ? 4 : 2;
    // The shape is the total length divided by the element size, 4 bytes for f32 and 2 otherwise;
    // for example, the key gives 640 / 2 = 320.
    EXPECT_EQ(b.shape,
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(lengths[i] * b.slices.size() / element)});
  }
  // Key slices use the block's key address, and task output uses each task's output address.
  EXPECT_EQ(bindings[1].slices.front().tile_address, 0x62000u);
  EXPECT_EQ(bindings[6].slices.front().tile_address, 0x61000u);
}

// The small model's bindings: everything is read from the graph's own lists.
TEST(HostBindings, SmallModelLayout) {
  const test::SmallEncoder encoder(test::Variables{{"IPU_SIGLIP_LAYER_COUNT", "2"}});
  auto graph = encoder.assemble({});
  const auto output_shards = graph.output.shards;
  const auto host = graph.host_tensors;
  // Empty entries in the comma list add no prefix, so only layer 1's weights are read back.
  const auto env = test::env(
      {{"IPU_SIGLIP_INVOCATIONS", "2"}, {"IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES", ",encoder_layer_01.,"}});
  auto bound = bind_host_tensors(graph, env);

  // No diagnostics: the final output, then the read-backs of layer 1's weights.
  ASSERT_GE(bound.graph.outputs.size(), 2u);
  const auto& output = bound.graph.outputs.front();
  // The first output is the final layer's 16 × 128 rows, built from the graph's output shards.
  EXPECT_EQ(output, row_shard_binding("encoder_layer_01", 16, 128, output_shards));
  std::uint64_t offset = 0;
  for (const auto& slice : output.slices) {
    EXPECT_EQ(slice.host_offset, offset);
    offset += slice.length;
  }
  // The slices are contiguous from 0 and cover 16 × 128 × 2 = 4096 bytes.
  EXPECT_EQ(offset, 16u * 128 * 2);
  std::uint64_t expected_bytes = 0;
  for (std::size_t i = 1; i < bound.graph.outputs.size(); ++i) {
    const auto& b = bound.graph.outputs[i];
    EXPECT_TRUE(b.name.starts_with("verify.encoder_layer_01.")) << b.name;
    for (const auto& s : b.slices) expected_bytes += s.length;
  }
  // The expected weight bytes are exactly as long as all verification slices together.
  EXPECT_EQ(bound.expected_weight_bytes.size(), expected_bytes);

  EXPECT_EQ(bound.invocations, 2u);
  // The host input follows host_input_bytes: the inputs twice, then the weights once.
  EXPECT_EQ(bound.host_input.size(), 2 * host.input_bytes.size() + host.weight_bytes.size());
  EXPECT_TRUE(std::equal(host.weight_bytes.begin(), host.weight_bytes.end(),
                         bound.host_input.begin() + 2 * host.input_bytes.size()));
  EXPECT_EQ(bound.graph.weights, host.weights);
  EXPECT_EQ(bound.graph.inputs, host.inputs);
  EXPECT_TRUE(bound.graph.memory_policy.has_value());
  EXPECT_TRUE(bound.graph.initial_buffers.empty());
  EXPECT_TRUE(bound.graph.diagnostic_outputs.empty());
  EXPECT_FALSE(bound.graph.schedule.phases.empty());
}

TEST(HostBindings, DiagnosticListsInTheirOrder) {
  const test::SmallEncoder encoder(
      test::Variables{{"IPU_SIGLIP_LAYER_COUNT", "2"}, {"IPU_SIGLIP_FULL_MODEL", ""}});
  auto graph = encoder.assemble({{"IPU_SIGLIP_DETAILED_DIAGNOSTICS", "1"},
                                 {"IPU_SIGLIP_DIAGNOSTIC_LAYERS", "1"},
                                 {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""},
                                 {"IPU_SIGLIP_MAP_DIAGNOSTICS", ""}});
  const auto outputs = output_bindings(graph, {});
  // Detailed intermediates come first, then the finite checks, the post-LayerNorm, the MAP buffers
  // and head stages, and the pooled output last.
  EXPECT_EQ(names(outputs), (std::vector<std::string>{"encoder_input",
                                                      "layer_norm1",
                                                      "query",
                                                      "key",
                                                      "value",
                                                      "attention_hidden",
                                                      "attention_residual",
                                                      "layer_norm2",
                                                      "mlp_gelu",
                                                      "encoder_layer_01_pre_residual_finite",
                                                      "encoder_final_post_residual_finite",
                                                      "post_norm_pre_map_finite",
                                                      "post_layernorm",
                                                      "map_attention_query",
                                                      "map_attention_key",
                                                      "map_attention_value",
                                                      "map_attention_accumulator",
                                                      "map_attention_scores",
                                                      "map_attention_weights",
                                                      "map_attention_task_output",
                                                      "map_attention_hidden",
                                                      "map_attention_residual",
                                                      "map_norm",
                                                      "map_mlp_gelu",
                                                      "pooler_output"}));
  // mlp_gelu has the 256-wide intermediate over 16 rows, and map_mlp_gelu the same width over the
  // head's 12 rows.
  EXPECT_EQ(outputs[8].shape, (std::vector<std::uint32_t>{16, 256}));
  EXPECT_EQ(outputs.back().shape, (std::vector<std::uint32_t>{12, 128}));
  EXPECT_EQ(outputs[23].shape, (std::vector<std::uint32_t>{12, 256}));

  // A graph whose last layer kept nothing cannot give detailed diagnostics.
  graph.last_layer.diagnostics.reset();
  EXPECT_EQ(test::stop_text([&] { (void)output_bindings(graph, {}); }),
            "detailed diagnostics retain encoder intermediates");
  // Turning detailed diagnostics off passes that check, so the MAP diagnostics then stop for lack
  // of a MAP attention plan.
  graph.settings.detailed = false;
  graph.attention_plans_include_map = false;
  EXPECT_EQ(test::stop_text([&] { (void)output_bindings(graph, {}); }),
            "MAP diagnostics require MAP attention");
}

TEST(HostBindings, BoundariesWithoutTheHeadAddNoPostLayerNorm) {
  const test::SmallEncoder encoder(test::Variables{{"IPU_SIGLIP_LAYER_COUNT", "2"}});
  auto graph = encoder.assemble({{"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""}});
  // Without the head, boundaries add no post_layernorm, leaving only the final layer's output.
  EXPECT_EQ(names(output_bindings(graph, {})), std::vector<std::string>{"encoder_layer_01"});
}

TEST(HostBindings, VerificationComparesPostLayerNormExactlyWhereItIsBound) {
  // The whole tower builds a post-LayerNorm; only the boundaries switch binds
  // it as an output, and the verification must walk the same regions.
  const test::SmallEncoder encoder(
      test::Variables{{"IPU_SIGLIP_LAYER_COUNT", "2"}, {"IPU_SIGLIP_FULL_MODEL", ""}});
  for (const bool boundaries : {false, true}) {
    test::Variables vars;
    if (boundaries) vars.emplace("IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", "");
    const auto graph = encoder.assemble(vars);
    const auto outputs = names(output_bindings(graph, {}));
    const bool bound = std::find(outputs.begin(), outputs.end(), "post_layernorm") != outputs.end();
    const auto plan = verification_plan(graph, encoder.configuration, encoder.config, 16, {}, {});
    EXPECT_EQ(bound, boundaries);
    // In both runs the plan compares the post-LayerNorm exactly when it is a bound output.
    EXPECT_EQ(plan.post_layernorm.has_value(), bound) << "boundaries " << boundaries;
  }
}

}  // namespace
}  // namespace marwen

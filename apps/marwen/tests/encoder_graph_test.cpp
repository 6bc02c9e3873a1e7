/*
 * Tests assembling the encoder graph from a small two-layer model built by the SmallEncoder
 * fixture. Its assemble call takes extra environment variables on top of those given to its
 * constructor. Each test reads parts of the assembled graph, such as sessions, repeated regions,
 * profile regions, attention plans, finite checks and host tensors, and several pass the schedule
 * to validate_allocations. ScopedCapture catches logged events so a test can count the measurement
 * events. stop_text turns a stop into its message so refusals can be compared word for word.
 */
#include "marwen/encoder_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"

namespace marwen {
namespace {

using test::SmallEncoder;
using test::Variables;

// Base variables every test starts from; tests lay their own settings over them with with().
const Variables kTwoLayers = {{"IPU_SIGLIP_LAYER_COUNT", "2"}};

// Returns a copy of vars in which every key of more is set, so a key present in both takes its
// value from more.
Variables with(Variables vars, const Variables& more) {
  for (const auto& [k, v] : more) vars[k] = v;
  return vars;
}

// Names of the repeated regions in graph order, so one assertion can compare how the layers were
// split into regions.
std::vector<std::string> region_names(const EncoderGraph& graph) {
  std::vector<std::string> names;
  for (const auto& entry : graph.repeated_regions) names.push_back(entry.region.name());
  return names;
}

// Walks every compute phase, skipping exchange phases, and returns true at the first command whose
// kernel name satisfies predicate; a schedule with no such command gives false.
bool any_kernel(const EncoderGraph& graph, const auto& predicate) {
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const auto& command : compute->commands) {
        if (predicate(command->key->kernel)) return true;
      }
    }
  }
  return false;
}

TEST(EncoderGraph, TwoLayersOfOnePrecisionShareOneSessionAndOneRegion) {
  // The capture starts before assembly so that the events logged while building are recorded.
  ipu_common::log::ScopedCapture capture;
  const SmallEncoder encoder(kTwoLayers);
  const auto graph = encoder.assemble({});
  ipu_compiler::validate_allocations(graph.schedule);

  ASSERT_EQ(graph.sessions.size(), 1u);
  EXPECT_EQ(graph.sessions[0].first_layer, 0u);
  // Both layers share one precision, so a single session starting at layer 0 covers two instances.
  EXPECT_EQ(graph.sessions[0].instances, 2u);
  // With one session no headroom measurement is logged, while compiler state is reported twice and
  // complete-graph pressure once.
  EXPECT_TRUE(capture.find("measured repeated-block transient headroom").empty());
  EXPECT_EQ(capture.find("accumulated SigLIP compiler state").size(), 2u);
  EXPECT_EQ(capture.find("measured complete graph logical memory pressure").size(), 1u);

  ASSERT_EQ(region_names(graph), std::vector<std::string>{"siglip_encoder_layer_0"});
  const auto& instances = graph.repeated_regions[0].region.instances();
  ASSERT_EQ(instances.size(), 2u);
  // The two instances are adjacent: the first ends exactly where the second begins.
  EXPECT_EQ(instances[0].second, instances[1].first);

  // Not the full model: the last layer is the output, the last profile region ends the schedule.
  EXPECT_EQ(graph.output.name, "encoder_layer_01");
  EXPECT_EQ(graph.output.rows, 16);
  // The graph output reads the last layer's own output shards.
  EXPECT_EQ(graph.output.shards, graph.last_layer.output);
  EXPECT_FALSE(graph.post_layer_norm.has_value());
  EXPECT_EQ(graph.attention_plans.size(), 1u);
  // Without the full model only the encoder's attention is planned, and no MAP plan is included.
  EXPECT_FALSE(graph.attention_plans_include_map);
  EXPECT_FALSE(graph.attention_variants.empty());
  ASSERT_GE(graph.profile_regions.size(), 2u);
  EXPECT_EQ(graph.profile_regions.front().name, "embedding");
  EXPECT_EQ(graph.profile_regions.front().start, 0u);
  EXPECT_EQ(graph.profile_regions.back().end, graph.schedule.phases.size());
  EXPECT_NE(graph.profile_regions.back().name, "output");  // the last layer's region already ends there
  // Consecutive profile regions cover the schedule with no gap or overlap; the failing index is
  // printed.
  for (std::size_t i = 1; i < graph.profile_regions.size(); ++i) {
    EXPECT_EQ(graph.profile_regions[i - 1].end, graph.profile_regions[i].start) << i;
  }
  // No diagnostic layers were requested, so there are no finite checks and plan-only mode is off.
  EXPECT_TRUE(graph.finite_checks.empty());
  EXPECT_FALSE(graph.plan_only);
  EXPECT_EQ(graph.intermediate_width, 256);

  // Every GEMM kernel carries its block shape; the metadata is gone.
  EXPECT_FALSE(any_kernel(
      graph, [](const std::string& k) { return k.ends_with("_small_rows") || k.ends_with("_large_rows"); }));
  // At least one kernel carries the specialized form, such as
  // gemm_f16_init_rows_64_inner_64_output_64.
  EXPECT_TRUE(any_kernel(graph, [](const std::string& k) {
    return k.find("_rows_") != std::string::npos && k.starts_with("gemm_");
  }));
  // The last layer's residual add is the schedule's last compute phase.
  const auto& last = graph.schedule.phases.back();
  ASSERT_TRUE(last.is_compute());
  EXPECT_EQ(last.compute().commands.front()->key->kernel, "add_f16");
}

TEST(EncoderGraph, FullModelAppendsPostNormAndHead) {
  // The full model appends the post-LayerNorm and pooling head. Empty values still switch on MAP
  // diagnostics and plan-only mode, as the assertions below show.
  const SmallEncoder encoder(with(kTwoLayers, {{"IPU_SIGLIP_FULL_MODEL", "1"}}));
  const auto graph = encoder.assemble({{"IPU_SIGLIP_MAP_DIAGNOSTICS", ""}, {"IPU_SIGLIP_PLAN_ONLY", ""}});
  ipu_compiler::validate_allocations(graph.schedule);
  EXPECT_EQ(graph.output.name, "pooler_output");
  // The head's output has 12 rows, against the encoder's 16.
  EXPECT_EQ(graph.output.rows, 12);
  ASSERT_TRUE(graph.post_layer_norm.has_value());
  // The post-LayerNorm keeps one entry per shard of the last layer's output.
  EXPECT_EQ(graph.post_layer_norm->size(), graph.last_layer.output.size());
  // There are two attention plans, the encoder's and the MAP head's, which
  // attention_plans_include_map flags.
  EXPECT_EQ(graph.attention_plans.size(), 2u);
  EXPECT_TRUE(graph.attention_plans_include_map);
  EXPECT_TRUE(graph.map_diagnostics.has_value());
  // The head's region is the last profile region and ends the schedule.
  EXPECT_EQ(graph.profile_regions.back().name, "post_norm_map_head");
  EXPECT_EQ(graph.profile_regions.back().end, graph.schedule.phases.size());
  EXPECT_TRUE(graph.plan_only);
}

// Sequence 64: the pooling head takes its key blocks whole (64 columns); an
// encoder told to use 32-row key blocks cannot share its pack codelets.
TEST(EncoderGraph, EncoderAndHeadWithDifferentKeyBlocksStopBeforeAnyBuild) {
  auto model = ipu_models::testing::tiny_config();
  // Eight patches per side; the refusal below reports the pooling head taking 64 key block columns
  // at this size.
  model.image_size = 8 * model.patch_size;
  // Asking for 32-row key blocks gives the encoder 32 key block columns while the head keeps 64.
  // Assembly therefore stops with the message below before anything is built.
  const SmallEncoder encoder(
      with(kTwoLayers, {{"IPU_SIGLIP_FULL_MODEL", "1"}, {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "32"}}), model);
  EXPECT_EQ(test::stop_text([&] { (void)encoder.assemble({}); }),
            "the attention pack codelets serve one shape, but the encoder's attention has head dimension 64, "
            "padded head dimension 64 and key block columns 32 while the pooling head's has 64, 64 and 64; "
            "choose IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS so that both use 64 key block columns");
  // Without the override both attention plans agree on key block columns, and assembly succeeds.
  const SmallEncoder agreeing(with(kTwoLayers, {{"IPU_SIGLIP_FULL_MODEL", "1"}}), model);
  const auto graph = agreeing.assemble({});
  ASSERT_EQ(graph.attention_plans.size(), 2u);
  EXPECT_EQ(graph.attention_plans[0].key_block_columns, graph.attention_plans[1].key_block_columns);
}

TEST(EncoderGraph, PostNormOnlyStopsAfterThePostLayerNorm) {
  const SmallEncoder encoder(
      with(kTwoLayers, {{"IPU_SIGLIP_FULL_MODEL", ""}, {"IPU_SIGLIP_POST_NORM_ONLY", ""}}));
  const auto graph = encoder.assemble({});
  // The output is the post-LayerNorm itself, at the encoder's 16 rows.
  EXPECT_EQ(graph.output.name, "post_layernorm");
  EXPECT_EQ(graph.output.rows, 16);
  // Because the post-LayerNorm is the output, the separate field stays empty, and only the
  // encoder's attention is planned.
  EXPECT_FALSE(graph.post_layer_norm.has_value());
  EXPECT_EQ(graph.attention_plans.size(), 1u);
}

TEST(EncoderGraph, ResidentF16PrefixOpensARecordedSecondSession) {
  ipu_common::log::ScopedCapture capture;
  // F16 weight storage with a resident prefix of one layer splits the two layers into two sessions
  // of one instance each, the second starting at layer 1.
  const SmallEncoder encoder(with(
      kTwoLayers, {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}, {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "1"}}));
  const auto graph = encoder.assemble({});
  ipu_compiler::validate_allocations(graph.schedule);
  ASSERT_EQ(graph.sessions.size(), 2u);
  EXPECT_EQ(graph.sessions[0].instances, 1u);
  EXPECT_EQ(graph.sessions[1].first_layer, 1u);
  EXPECT_EQ(graph.sessions[1].instances, 1u);
  // Exactly one headroom measurement is logged, for layer 1 repeated once, with positive headroom.
  const auto events = capture.find("measured repeated-block transient headroom");
  ASSERT_EQ(events.size(), 1u);
  // The event fields are read as std::uint64_t values through std::get.
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("layer")), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("repetitions")), 1u);
  EXPECT_GT(std::get<std::uint64_t>(*events[0].field("maximum_transient_headroom")), 0u);
  // Different kinds: two regions of one instance each, and no template survives.
  EXPECT_EQ(region_names(graph),
            (std::vector<std::string>{"siglip_encoder_layer_0", "siglip_encoder_layer_1"}));
  EXPECT_TRUE(static_template_regions(graph.repeated_regions, test::env()).empty());
  // The recording left no host data behind: every weight once, bytes matching.
  std::set<std::string> seen;
  std::uint64_t bytes = 0;
  std::size_t layer1 = 0;
  for (const auto& b : graph.host_tensors.weights) {
    EXPECT_TRUE(seen.insert(b.name).second) << b.name;
    layer1 += b.name.starts_with("encoder_layer_01.");
    for (const auto& slice : b.slices) bytes += slice.length;
  }
  EXPECT_GT(layer1, 0u);
  // The slices together are exactly as long as weight_bytes.
  EXPECT_EQ(bytes, graph.host_tensors.weight_bytes.size());
}

TEST(EncoderGraph, DiagnosticLayerSplitsTheRegionAndPlacesCheckBuffers) {
  const SmallEncoder encoder(kTwoLayers);
  // The duplicate 0 adds no second check for layer 0: the graph still holds only two checks.
  const auto graph = encoder.assemble({{"IPU_SIGLIP_DIAGNOSTIC_LAYERS", "0,0"}});
  ipu_compiler::validate_allocations(graph.schedule);
  // Layer 0 now carries checks and layer 1 does not, so the single repeated region splits into
  // two.
  EXPECT_EQ(region_names(graph),
            (std::vector<std::string>{"siglip_encoder_layer_0", "siglip_encoder_layer_1"}));
  EXPECT_TRUE(graph.repeated_regions[0].has_finite_checks);
  EXPECT_FALSE(graph.repeated_regions[1].has_finite_checks);
  ASSERT_EQ(graph.finite_checks.size(), 2u);
  EXPECT_EQ(graph.finite_checks[0].name, "encoder_layer_00_pre_residual");
  EXPECT_EQ(graph.finite_checks[1].name, "encoder_final_post_residual");
  for (const auto& stage : graph.finite_checks) {
    ASSERT_FALSE(stage.placements.empty());
    // Placement has replaced the zero address that every appended check starts with.
    for (const auto& p : stage.placements) EXPECT_NE(p.address, 0u) << stage.name;
  }
  // The final post-residual check sits in the schedule's last phase.
  EXPECT_EQ(graph.finite_checks[1].placements.front().phase, graph.schedule.phases.size() - 1);
}

TEST(EncoderGraph, StopsOfTheAssembly) {
  const SmallEncoder encoder(kTwoLayers);
  auto request = encoder.request();
  // Resetting the probe reproduces a request whose probe was already used, which assembly refuses.
  request.probe.reset();
  EXPECT_EQ(test::stop_text(
                [&] { (void)assemble_encoder_graph(std::move(request), encoder.weights, test::env()); }),
            "initial repeated placement probe was already consumed");
  // With two layers the valid diagnostic layers are 0 and 1, so 2 is refused.
  EXPECT_EQ(test::stop_text([&] {
              (void)encoder.assemble({{"IPU_SIGLIP_DIAGNOSTIC_LAYERS", "2"}});
            }),
            "diagnostic layer is outside the compiled encoder");
}

}  // namespace
}  // namespace marwen

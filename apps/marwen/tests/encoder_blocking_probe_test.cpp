// The search, the support probe and the refinement on real probes of the
// tiny model (1472 tiles), with the codelet build replaced by no objects
// and the packager's per-tile steps by a plain layout.
#include <gtest/gtest.h>

#include <variant>

#include "embedding_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "marwen/encoder_blocking.hpp"
#include "marwen/memory_regions.hpp"
#include "marwen/placement_refinement.hpp"
#include "placement_fixture.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

namespace log = ipu_common::log;

// Tiny-model inputs shared by the probe tests. Members are initialized in declaration order, so
// `config` must stay first: `weights` and `reference` are built from it.
struct TinyRun {
  ipu_models::SiglipVisionConfig config = ipu_models::testing::tiny_config();
  ipu_models::SiglipWeights weights{config,
                                    test::archive_of(ipu_models::testing::siglip_model_tensors(config))};
  ipu_models::TensorArchive reference = test::pixel_reference(config);

  // Builds a batch-1 configuration with FP16 weight storage and the default precision for each of
  // `layers` layers. The resident FP16 prefix covers all of them, and the row block comes from the
  // sizes. Two layers with `full_model` true give the template two instances and a pooling head.
  EncoderConfiguration configuration(bool full_model, std::size_t layers) const {
    EncoderConfiguration c;
    c.sizes = test::sizes_of(config, 1);
    c.memory_policy = ipu_compiler::MemoryPolicy::ipu21(kEncoderSramBase, kEncoderSramLimit,
                                                        default_resident_order(), default_transient_order());
    c.default_row_block = default_row_block(c.sizes);
    c.layers = {layers, full_model, false};
    c.weight_storage = WeightStorage::F16;
    c.precisions.assign(layers, SiglipEncoderPrecision{});
    c.resident_f16_prefix = static_cast<std::uint32_t>(layers);
    return c;
  }

  // Probe settings are derived from a configuration. `weights` points into this TinyRun, so the
  // TinyRun must outlive the settings. The precision is layer 0's, and the repetitions count the
  // leading layers that share it.
  EncoderProbeSettings settings(const EncoderConfiguration& c) const {
    EncoderProbeSettings s;
    s.weights = &weights;
    s.batch = c.sizes.batch_size;
    s.rows = c.sizes.rows;
    s.hidden = c.sizes.hidden_size;
    s.policy = c.memory_policy;
    s.precision = c.effective_precision(0);
    s.repetitions = c.leading_layers_sharing_first_precision();
    s.full_model = c.layers.full_model;
    s.post_norm_only = c.layers.post_norm_only;
    return s;
  }
};

// Two full-model layers. The search must leave no overcommitted tile, and the probe must record
// per-tile figures for all 1472 tiles of the tiny model.
TEST(EncoderBlockingProbe, FullModelSearchAndSuffixStepOnRealProbes) {
  const TinyRun run;
  const EncoderConfiguration configuration = run.configuration(true, 2);
  // The capture starts before the search, so the search's own log events are counted below.
  log::ScopedCapture capture;
  EncoderBlockingChoice choice =
      choose_encoder_blocking(configuration, run.weights, run.reference, configuration.memory_policy);
  EXPECT_EQ(choice.candidate.optimized.overcommitted_tiles, 0u);
  const RepeatedPlacementProbe& probe = choice.candidate.probe;
  EXPECT_EQ(probe.template_region.name, "representative_repeated_block");
  EXPECT_EQ(probe.template_region.instances.size(), 2u);
  EXPECT_EQ(probe.attention_plans.size(), 3u);  // two layer instances and the pooling head
  ASSERT_EQ(probe.headroom.size(), 1472u);
  std::uint64_t tail = 0;
  for (std::size_t t = 0; t < 1472; ++t) {
    EXPECT_GE(probe.headroom[t], probe.instance_transient_maximum[t]);
    tail += probe.tail_permanent[t] + probe.tail_transient[t];
  }
  EXPECT_GT(tail, 0u);
  // The repeated block's allocations begin right after those of the patch embedding's schedule.
  // Their first index equals that schedule's allocation count.
  EXPECT_EQ(choice.candidate.first_repeated_allocation,
            choice.patch_embedding.plan.schedule.allocations.size());
  // The search logs one evaluation here.
  EXPECT_EQ(capture.find("evaluated repeated-block placement").size(), 1u);

  EXPECT_TRUE(probe.matches_template());

  // The suffix step on the accepted probe: the estimate runs on the real
  // probe schedule and the global rotation on its placement schedule.
  int compiled = 0;
  // `no_codelet_services` counts compilations into `compiled`. A count of 1 shows the suffix step
  // requested exactly one build.
  run_placement_suffix_step(choice, run.settings(configuration), test::no_codelet_services(compiled));
  EXPECT_EQ(compiled, 1);
  EXPECT_EQ(capture.find("measured representative static runtime components").size(), 1u);
  const auto pressure = capture.find("measured representative per-tile static runtime pressure");
  ASSERT_EQ(pressure.size(), 1u);
  // The field is held as a variant, and `std::get` throws if it holds anything but an unsigned
  // 64-bit value.
  EXPECT_GT(std::get<std::uint64_t>(*pressure[0].field("maximum_bytes")), 0u);
  EXPECT_EQ(choice.candidate.optimized.overcommitted_tiles, 0u);
}

// On the tiny model (n = 2) the template cycles through placements once the
// support probe is rebuilt, all without an overcommitted tile: the
// refinement keeps the best one and goes on to the suffix step.
TEST(EncoderBlockingProbe, RefinementKeepsTheBestFittingPlacementOfARotationCycle) {
  const TinyRun run;
  const EncoderConfiguration configuration = run.configuration(true, 2);
  EncoderBlockingChoice choice =
      choose_encoder_blocking(configuration, run.weights, run.reference, configuration.memory_policy);
  // The capture opens only after the search, so it sees only the events of
  // `finish_encoder_placement`.
  log::ScopedCapture capture;
  int compiled = 0;
  finish_encoder_placement(choice, configuration, run.settings(configuration),
                           test::no_codelet_services(compiled));
  const auto kept = capture.find("kept the best placement of a suffix-aware rotation cycle");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*kept[0].field("overcommitted_tiles")), 0u);
  EXPECT_EQ(compiled, 1);  // the suffix step ran
  EXPECT_EQ(capture.find("configured encoder tile-memory policy").size(), 1u);
}

// A single non-full-model layer gives one template instance and one attention plan. Nothing
// follows the instance, so every tile's headroom is just its transient maximum.
TEST(EncoderBlockingProbe, OneLayerProbeHasOneInstanceAndNoTail) {
  const TinyRun run;
  const EncoderConfiguration configuration = run.configuration(false, 1);
  EncoderBlockingChoice choice =
      choose_encoder_blocking(configuration, run.weights, run.reference, configuration.memory_policy);
  const RepeatedPlacementProbe& probe = choice.candidate.probe;
  EXPECT_EQ(probe.template_region.instances.size(), 1u);
  EXPECT_EQ(probe.attention_plans.size(), 1u);
  EXPECT_EQ(probe.headroom, probe.instance_transient_maximum);
  EXPECT_EQ(probe.tail_permanent, std::vector<std::uint64_t>(1472, 0));
  EXPECT_EQ(probe.tail_transient, std::vector<std::uint64_t>(1472, 0));
  // Every GEMM of the layer instance names its block shape.
  const auto [first, end] = probe.template_region.instances.at(0);
  for (std::size_t p = first; p < end; ++p) {
    // Phases that are not compute phases yield null here and are skipped. Only kernels named with
    // the `gemm_` prefix must carry `_inner_`.
    if (const auto* compute = probe.probe_schedule.phases[p].if_compute()) {
      for (const auto& command : compute->commands) {
        const std::string& kernel = command->key->kernel;
        if (kernel.starts_with("gemm_")) EXPECT_NE(kernel.find("_inner_"), std::string::npos) << kernel;
      }
    }
  }
  int compiled = 0;
  finish_encoder_placement(choice, configuration, run.settings(configuration),
                           test::no_codelet_services(compiled));
  // With one instance no build is requested, so the counter stays at zero.
  EXPECT_EQ(compiled, 0);  // n = 1: nothing is refined
}

TEST(EncoderBlockingProbe, PatchEmbeddingErrorsStopTheSearch) {
  const TinyRun run;
  EncoderConfiguration configuration = run.configuration(false, 2);
  // An explicit row block of 1 must surface as a CompileError out of the search. No "rejected
  // infeasible encoder blocking" event may appear, so the error is not absorbed as one more
  // infeasible candidate.
  configuration.explicit_row_block = 1;
  log::ScopedCapture capture;
  EXPECT_THROW(
      choose_encoder_blocking(configuration, run.weights, run.reference, configuration.memory_policy),
      ipu_compiler::CompileError);
  EXPECT_TRUE(capture.find("rejected infeasible encoder blocking").empty());
}

}  // namespace
}  // namespace marwen

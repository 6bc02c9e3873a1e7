// The row-block search and the placement refinement at the vision tower's
// size (SigLIP so400m/14 at 384 px, one image: 729 rows, hidden 1152, MLP
// 4304, 16 heads), full model with two layers sharing one precision, on the
// 1472 tiles of a C600. The suffix step runs without device objects and
// with a plain per-tile layout in place of the packager's placement.
#include <benchmark/benchmark.h>

#include <optional>

#include "embedding_fixture.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "marwen/encoder_blocking.hpp"
#include "marwen/memory_regions.hpp"
#include "marwen/placement_refinement.hpp"
#include "placement_fixture.hpp"

namespace marwen {
namespace {

struct FullSizeRun {
  ipu_models::SiglipVisionConfig config = [] {
    ipu_models::SiglipVisionConfig c = test::so400m_config();
    c.num_hidden_layers = 2;  // the probes read layers 0 and 1 only
    return c;
  }();
  ipu_models::SiglipWeights weights{config,
                                    test::archive_of(ipu_models::testing::siglip_model_tensors(config))};
  ipu_models::TensorArchive reference = test::pixel_reference(config);
  EncoderConfiguration configuration = [this] {
    EncoderConfiguration c;
    c.sizes = test::sizes_of(config, 1);
    c.memory_policy = ipu_compiler::MemoryPolicy::ipu21(kEncoderSramBase, kEncoderSramLimit,
                                                        default_resident_order(), default_transient_order());
    c.default_row_block = default_row_block(c.sizes);
    c.layers = {2, true, false};
    c.weight_storage = WeightStorage::F16;
    c.precisions.assign(2, SiglipEncoderPrecision{});
    c.resident_f16_prefix = 2;
    return c;
  }();

  EncoderProbeSettings settings() const {
    EncoderProbeSettings s;
    s.weights = &weights;
    s.batch = configuration.sizes.batch_size;
    s.rows = configuration.sizes.rows;
    s.hidden = configuration.sizes.hidden_size;
    s.policy = configuration.memory_policy;
    s.precision = configuration.effective_precision(0);
    s.repetitions = configuration.leading_layers_sharing_first_precision();
    s.full_model = true;
    return s;
  }
};

const FullSizeRun& full_size() {
  static const FullSizeRun run;
  return run;
}

void quiet_logs() {
  ipu_common::log::configure_stdout(ipu_common::log::Filter::parse("warn"), ipu_common::log::Format::Text,
                                    false);
}

void BM_EncoderBlockingSearch(benchmark::State& state) {
  quiet_logs();
  const FullSizeRun& run = full_size();
  for (auto _ : state) {
    EncoderBlockingChoice choice = choose_encoder_blocking(run.configuration, run.weights, run.reference,
                                                           run.configuration.memory_policy);
    state.counters["row_block"] = choice.row_block;
    state.counters["output_block"] = choice.tuning.gemm_output_block_columns;
    state.counters["minimum_slack"] = static_cast<double>(choice.candidate.optimized.minimum_slack);
    state.counters["overcommitted"] = static_cast<double>(choice.candidate.optimized.overcommitted_tiles);
    benchmark::DoNotOptimize(choice);
  }
}
BENCHMARK(BM_EncoderBlockingSearch)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PlacementRefinement(benchmark::State& state) {
  quiet_logs();
  const FullSizeRun& run = full_size();
  const EncoderBlockingChoice accepted =
      choose_encoder_blocking(run.configuration, run.weights, run.reference, run.configuration.memory_policy);
  for (auto _ : state) {
    state.PauseTiming();
    EncoderBlockingChoice choice = accepted;
    choice.candidate.probe.placement_template = accepted.candidate.probe.placement_template.snapshot();
    state.ResumeTiming();
    int compiled = 0;
    try {
      finish_encoder_placement(choice, run.configuration, run.settings(),
                               test::no_codelet_services(compiled));
    } catch (const ipu_common::Error& error) {
      state.SkipWithError(error.what());
      break;
    }
    state.counters["minimum_slack"] = static_cast<double>(choice.candidate.optimized.minimum_slack);
    state.counters["overcommitted"] = static_cast<double>(choice.candidate.optimized.overcommitted_tiles);
  }
}
BENCHMARK(BM_PlacementRefinement)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace marwen

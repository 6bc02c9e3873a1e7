// The row-block search and the placement refinement at the vision tower's
// size (SigLIP so400m/14 at 384 px, one image: 729 rows, hidden 1152, MLP
// 4304, 16 heads), full model with all 27 layers sharing one precision, on the
// 1472 tiles of a C600. The suffix step runs without device objects and
// with a plain per-tile layout in place of the packager's placement. Each step
// reports its wall and CPU seconds (all threads) and the peak resident memory
// while it runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "embedding_fixture.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "marwen/encoder_blocking.hpp"
#include "marwen/memory_regions.hpp"
#include "marwen/placement_refinement.hpp"
#include "placement_fixture.hpp"
#include "process_usage.hpp"

namespace marwen {
namespace {

struct FullSizeRun {
  // All 27 layers share one precision (n = 27); the probes read only layers
  // 0 and 1, so the archive holds the tensors of a two-layer model.
  ipu_models::SiglipVisionConfig config = test::so400m_config();
  ipu_models::SiglipWeights weights{config,
                                    test::archive_of(ipu_models::testing::siglip_model_tensors([this] {
                                      ipu_models::SiglipVisionConfig two = config;
                                      two.num_hidden_layers = 2;
                                      return two;
                                    }()))};
  ipu_models::TensorArchive reference = test::pixel_reference(config);
  EncoderConfiguration configuration = [this] {
    EncoderConfiguration c;
    c.sizes = test::sizes_of(config, 1);
    c.memory_policy = ipu_compiler::MemoryPolicy::ipu21(kEncoderSramBase, kEncoderSramLimit,
                                                        default_resident_order(), default_transient_order());
    c.default_row_block = default_row_block(c.sizes);
    c.layers = {27, true, false};
    // The default weight storage: FP8 (f143) weights expanded for FP16 GEMMs.
    c.weight_storage = WeightStorage::F143;
    const SiglipLinearPrecision f143 = SiglipLinearPrecision::f143_expanded();
    c.precisions.assign(27, SiglipEncoderPrecision{f143, f143, f143, f143});
    c.resident_f16_prefix = 27;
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

// Events at WARN unless MARWEN_BENCH_LOG gives another filter.
void quiet_logs() {
  const char* filter = std::getenv("MARWEN_BENCH_LOG");
  ipu_common::log::configure_stdout(ipu_common::log::Filter::parse(filter != nullptr ? filter : "warn"),
                                    ipu_common::log::Format::Text, false);
}

void BM_EncoderBlockingSearch(benchmark::State& state) {
  quiet_logs();
  const FullSizeRun& run = full_size();
  for (auto _ : state) {
    const bench::StepUsage usage;
    EncoderBlockingChoice choice = choose_encoder_blocking(run.configuration, run.weights, run.reference,
                                                           run.configuration.memory_policy);
    usage.report(state);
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
    const bench::StepUsage usage;
    try {
      finish_encoder_placement(choice, run.configuration, run.settings(),
                               test::no_codelet_services(compiled));
    } catch (const ipu_common::Error& error) {
      state.SkipWithError(error.what());
      break;
    }
    usage.report(state);
    state.counters["minimum_slack"] = static_cast<double>(choice.candidate.optimized.minimum_slack);
    state.counters["overcommitted"] = static_cast<double>(choice.candidate.optimized.overcommitted_tiles);
  }
}
BENCHMARK(BM_PlacementRefinement)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace marwen

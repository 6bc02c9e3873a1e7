// One SigLIP encoder layer at the vision tower's size (batch 1, 729 rows,
// hidden 1152, 16 heads, intermediate 4304, 1472 tiles) appended onto a
// schedule that already holds two earlier layers' resident weights, in FP16
// and in FP8 (expanded QKV and MLP, native attention output). Reports the
// process's peak resident memory as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

namespace {

using namespace ipu_runtime::siglip;
using ipu_compiler::MemoryPolicy;

// Starts from the tiny test config and overrides only the sizes the layer reads, with one hidden
// layer because only layer 0's weights are kept and reused for every appended layer.
ipu_models::SiglipVisionConfig tower_config() {
  auto config = ipu_models::testing::tiny_config();
  config.hidden_size = 1152;
  config.image_size = 384;
  config.intermediate_size = 4304;
  config.num_attention_heads = 16;
  config.num_hidden_layers = 1;
  return config;
}

// Built once on first call. The synthetic tensors for the config are filtered to layer 0's names,
// encoded to safetensors bytes and reopened as an archive, so every append in the benchmark shares
// one weight set.
const ipu_models::SiglipWeights& tower_weights() {
  static const ipu_models::SiglipWeights weights = [] {
    const auto config = tower_config();
    auto tensors = ipu_models::testing::siglip_model_tensors(config);
    std::erase_if(tensors,
                  [](const auto& t) { return !t.name.starts_with("vision_model.encoder.layers.0."); });
    return ipu_models::SiglipWeights(
        config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors)));
  }();
  return weights;
}

// The same policy object serves the two prepared layers and the timed one, so the timed layer is
// placed with the earlier layers' resident weights already in memory.
MemoryPolicy card_policy() {
  using E = ipu_compiler::Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// FP16 is the default-constructed precision. FP8 uses f143_expanded in every one of the four slots
// except the second, which is f143_native(0).
SiglipEncoderPrecision precision_of(bool fp8) {
  if (!fp8) return {};
  return {SiglipLinearPrecision::f143_expanded(), SiglipLinearPrecision::f143_native(0),
          SiglipLinearPrecision::f143_expanded(), SiglipLinearPrecision::f143_expanded()};
}

// Holds everything an append changes (the schedule, the host tensors and the current input
// placement), so the timed loop can copy it and append onto an identical state each iteration.
struct Prepared {
  ipu_compiler::Schedule schedule;
  HostTensorSet host;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> input;
};

// Appends layer 0's weights with automatic GEMM row blocks. 729 rows in blocks of 61 give 12 row
// blocks, 11 of 61 rows and a last one of 729 - 671 = 58. Host tensors the layer adds go into
// state.host.
SiglipEncoderLayer append_layer(Prepared& state,
                                std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
                                const MemoryPolicy& policy, bool fp8) {
  SiglipEncoderTuning tuning;
  tuning.automatic_gemm_row_blocks = true;
  return append_siglip_encoder_layer_batched_with_precision(state.schedule,
                                                            {.input = input,
                                                             .weights = tower_weights(),
                                                             .layer = 0,
                                                             .batch_size = 1,
                                                             .rows = 729,
                                                             .hidden = 1152,
                                                             .default_row_block_rows = 61,
                                                             .tile_count = 1472,
                                                             .policy = policy,
                                                             .precision = precision_of(fp8),
                                                             .tuning = tuning},
                                                            state.host);
}

// Two earlier layers, each with its add folded into the next LayerNorm.
Prepared prepare(const MemoryPolicy& policy, bool fp8) {
  Prepared state;
  state.schedule.tile_count = 1472;
  const auto data = ipu_models::testing::deterministic_values("input", std::size_t{729} * 1152);
  state.input = append_host_a16_matrix_in_arenas(state.schedule, "input", data, 729, 1152, 61,
                                                 policy.transient_regions, state.host);
  // Carries the previous layer's residual add, which is fused into the LayerNorm of the next
  // appended layer.
  std::optional<DeferredResidualAdd> held;
  for (int i = 0; i < 2; ++i) {
    // Recorded before the append so the fusion targets the phases of the layer just appended, not
    // earlier ones.
    const auto start = state.schedule.phases.size();
    auto layer = append_layer(state, state.input, policy, fp8);
    if (held) fuse_deferred_residual_into_layer_norm(state.schedule, start, std::move(*held));
    held = defer_terminal_residual_add(state.schedule);
    state.input = layer.output;
  }
  // The last deferred add has no following layer here, so it is materialised as its own phases
  // before the timed append starts.
  if (held) materialize_deferred_residual_add(state.schedule, std::move(*held));
  return state;
}

// Only the third layer's append is timed; the state copy and its destruction run with timing
// paused.
void BM_AppendEncoderLayer(benchmark::State& bench, bool fp8) {
  const auto policy = card_policy();
  const Prepared prepared = prepare(policy, fp8);
  for (auto _ : bench) {
    bench.PauseTiming();
    Prepared state = prepared;
    bench.ResumeTiming();
    auto layer = append_layer(state, state.input, policy, fp8);
    benchmark::DoNotOptimize(layer.output.data());
    bench.PauseTiming();
    // Releases the copy while timing is paused, so destructor cost stays out of the measurement.
    state = {};
    bench.ResumeTiming();
  }
  rusage usage{};
  // ru_maxrss is in kilobytes on Linux, giving MiB after dividing by 1024. It is the peak of the
  // whole process, including prepare and earlier benchmarks.
  getrusage(RUSAGE_SELF, &usage);
  bench.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Three iterations each, timed by wall clock.
BENCHMARK_CAPTURE(BM_AppendEncoderLayer, fp16, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AppendEncoderLayer, fp8, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

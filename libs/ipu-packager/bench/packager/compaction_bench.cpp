// Compaction of a full-size SigLIP encoder layer (729 rows, hidden 1152, 16
// heads, intermediate 4304) on the 1472 tiles of the card around a 16 KiB
// code range reserved on every tile, resident tensors allowed to move (with
// transient moves only, the layer's late-starting residents pin their
// extents for the whole schedule and the tightest tiles cannot be placed). The
// graph is built, validated, lowered and its kernel constraints resolved once;
// each iteration compacts a fresh copy, on every core and on one thread.
// Reports the moved allocations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/compaction.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

namespace {

using namespace ipu_runtime::siglip;
using ipu_compiler::MemoryPolicy;

// Tile count of the card. It sets the schedule's tile count, the number of per-tile code
// reservations and the tiles the layer is spread over.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// Starts from the tiny test configuration and overrides only the sizes, so every other field keeps
// its tiny-model value; one hidden layer is enough because only layer 0 is built.
ipu_models::SiglipVisionConfig tower_config() {
  auto config = ipu_models::testing::tiny_config();
  config.hidden_size = 1152;
  config.image_size = 384;
  config.intermediate_size = 4304;
  config.num_attention_heads = 16;
  config.num_hidden_layers = 1;
  return config;
}

ipu_models::SiglipWeights tower_weights() {
  const auto config = tower_config();
  auto tensors = ipu_models::testing::siglip_model_tensors(config);
  // Keeps only tensors named under layer 0 of the encoder, since the schedule built below appends
  // just that layer.
  std::erase_if(tensors, [](const auto& t) { return !t.name.starts_with("vision_model.encoder.layers.0."); });
  return ipu_models::SiglipWeights(
      config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors)));
}

MemoryPolicy card_policy() {
  using E = ipu_compiler::Ipu21SramElement;
  // The lower address equals the start of the code range reserved below.
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// Shared by every iteration: the graph each iteration copies, and the kernel memory constraints
// resolved from its lowered programs.
struct Prepared {
  ipu_runtime::ExecutableGraph graph;
  ipu_compiler::ResolvedKernelMemoryConstraints constraints;
};

const Prepared& prepared() {
  // A function-local static, so building, validating, lowering and resolving run once per process,
  // on the first call, before any timed loop starts.
  static const Prepared state = [] {
    const MemoryPolicy policy = card_policy();
    const ipu_models::SiglipWeights weights = tower_weights();
    ipu_compiler::Schedule schedule;
    schedule.tile_count = kTiles;
    HostTensorSet host;
    const auto data = ipu_models::testing::deterministic_values("input", std::size_t{729} * 1152);
    // The 729 x 1152 input goes into the policy's transient regions in row blocks of 61 rows, the
    // same default row block the layer receives below.
    const auto input = append_host_a16_matrix_in_arenas(schedule, "input", data, 729, 1152, 61,
                                                        policy.transient_regions, host);
    SiglipEncoderTuning tuning;
    tuning.automatic_gemm_row_blocks = true;
    append_siglip_encoder_layer_batched_with_precision(schedule,
                                                       {.input = input,
                                                        .weights = weights,
                                                        .layer = 0,
                                                        .batch_size = 1,
                                                        .rows = 729,
                                                        .hidden = 1152,
                                                        .default_row_block_rows = 61,
                                                        .tile_count = kTiles,
                                                        .policy = policy,
                                                        .tuning = tuning},
                                                       host);
    // Checked before the schedule is moved into the graph, so every copy compacted later starts
    // from a validated schedule.
    ipu_compiler::validate_allocations(schedule);
    Prepared out{ipu_runtime::ExecutableGraph{.schedule = std::move(schedule), .memory_policy = policy}, {}};
    // The lowered programs are used only to resolve the constraints and are dropped afterwards.
    // The constraints belong to this schedule as it sits in out.graph, which every iteration
    // copies unchanged.
    const auto programs =
        ipu_compiler::lower_tile_programs_for_codegen(out.graph.schedule, ipu_exchange::Topology::c600());
    out.constraints = ipu_compiler::resolve_memory_constraints(out.graph.schedule, programs);
    return out;
  }();
  return state;
}

void BM_CompactEncoderLayer(benchmark::State& bench, std::size_t threads) {
  ipu_common::set_thread_count(threads);
  const Prepared& state = prepared();
  // Every tile gets the same 16 KiB range, 0x58000 to 0x5c000 (0x4000 bytes), which compaction
  // must clear.
  const std::vector<ipu_runtime::AddressRanges> reservations(kTiles, {{0x58000, 0x5c000}});
  std::uint64_t moved = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    // Compaction changes the graph in place, so each iteration needs a fresh copy. The copy runs
    // with timing paused, so only compaction is measured.
    ipu_runtime::ExecutableGraph graph = state.graph;
    bench.ResumeTiming();
    try {
      // Only the last iteration's count of moved allocations reaches the counter.
      moved = ipu_runtime::compact_allocations_around(graph, ipu_exchange::Topology::c600(), reservations,
                                                      state.constraints, "benchmark code range", true);
    } catch (const ipu_runtime::RuntimeError& e) {
      // The message is cut to 400 characters. The break follows SkipWithError so no further
      // iteration runs.
      bench.SkipWithError(std::string(e.what()).substr(0, 400).c_str());
      break;
    }
    bench.PauseTiming();
    // Releasing the compacted copy with timing paused keeps deallocation out of the measurement.
    graph = {};
    bench.ResumeTiming();
  }
  ipu_common::set_thread_count(0);
  bench.counters["moved"] = static_cast<double>(moved);
  // Counts the prepared graph's allocations, not those of a compacted copy.
  bench.counters["allocations"] = static_cast<double>(state.graph.schedule.allocations.size());
}

// Real time is used because the work is spread over worker threads; three iterations keep the
// full-size run short.
BENCHMARK_CAPTURE(BM_CompactEncoderLayer, all_cores, 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CompactEncoderLayer, one_thread, 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

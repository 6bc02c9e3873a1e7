// One affine LayerNorm over 729 x 1152 activations in 14-row shards on a full
// card under the ipu21 memory policy, appended to a schedule that already
// holds the shards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"

namespace {

using namespace ipu_compiler;

void BM_AffineLayerNormOnCard(benchmark::State& state) {
  using E = Ipu21SramElement;
  const MemoryPolicy policy =
      MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                          {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
  Schedule base;
  base.tile_count = 1472;
  std::vector<rowwise::RowShardPlacement> shards;
  for (std::uint16_t i = 0, row = 0; row < 729; ++i) {
    const auto rows = static_cast<std::uint16_t>(std::min(14, 729 - row));
    const std::uint32_t address = 0x58000;
    base.allocations.push(AllocationRecord{
        .tensor = TensorId(i + 1u), .tile = i, .address = address, .bytes = rows * 1152u * 2});
    shards.push_back({i, row, rows, 1152, TensorId(i + 1u), address});
    row = static_cast<std::uint16_t>(row + rows);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Schedule schedule = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rowwise::append_affine_layer_norm_f16_with_memory_policy(
        schedule, shards, {0x58000, 0xE7BB0, 1e-6f}, policy));
  }
}
BENCHMARK(BM_AffineLayerNormOnCard)->Unit(benchmark::kMillisecond);

}  // namespace

// The rotation optimisers on a full C600 (1472 tiles) with 24 instances, six
// resident GEMM weights and two LayerNorm owners per recorded layer.
#include <benchmark/benchmark.h>

#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::size_t kInstances = 24;

// One recorded layer: its schedule, a contiguous policy over 0x88000 to 0xE7BB0, the recorded
// placement, and saved copies of its GEMM and owner decisions. first is the index where the
// layer's permanent records start.
struct Layer {
  Schedule schedule;
  MemoryPolicy policy = MemoryPolicy::contiguous(0x88000, 0xE7BB0);
  ResidentPlacementTemplate placement;
  std::vector<ResidentPlacementDecision> gemm;
  std::vector<ResidentOwnerDecision> owners;
  std::size_t first = 0;
};

// Weights spread unevenly over the first tiles of each GEMM, recorded
// unrotated, with the recorded instance's permanent allocations matching them.
Layer make_layer() {
  Layer layer;
  layer.schedule.tile_count = kTiles;
  // Records placements for 24 instances into layer.placement. The session takes one GEMM index per
  // recorded decision.
  const auto recording = layer.policy.record_resident_placement(layer.placement, layer.schedule, kInstances);
  const auto& session = *recording.placement_session;
  std::vector<std::uint64_t> held(kTiles, 0);
  for (std::uint16_t g = 0; g < 6; ++g) {
    std::vector<std::uint64_t> bytes(kTiles, 0);
    // The g-th GEMM uses the first 1152 + 50g tiles (1152 to 1402), and each tile holds 512 + 64 *
    // ((7t + g) % 5) bytes. For example, t = 1 and g = 0 gives 640, so the values range from 512
    // to 768.
    const std::size_t used = 1152 + g * 50;
    for (std::size_t t = 0; t < used; ++t) bytes[t] = 512 + 64 * ((t * 7 + g) % 5);
    // held totals each tile's bytes over all six GEMMs and both owners, so the home records pushed
    // below match what was recorded.
    for (std::size_t t = 0; t < kTiles; ++t) held[t] += bytes[t];
    const ResidentPlacementKey key{64, 1152, 1152, 64, 64, 16, kTiles, 0x88000, 0xE7BB0, GemmDataType::F16};
    session.record_gemm_decision(session.take_gemm_index(), bytes, key, 0);
  }
  // Two LayerNorm owners of 4608 bytes each, placed on tiles 7 and 9.
  for (std::uint16_t tile : {7, 9}) {
    recording.select_repeated_resident_owner(ResidentOwnerKey{ResidentOwnerKind::AffineLayerNorm, 4608},
                                             kTiles, tile);
    held[tile] += 4608;
  }
  layer.first = layer.schedule.allocations.size();
  std::uint64_t tensor = 1;
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    // Tiles with nothing recorded, 1402 to 1471, get no home record. The others get one record
    // each, with consecutive tensor ids from 1.
    if (held[t] == 0) continue;
    layer.schedule.allocations.push(AllocationRecord{AllocationKind::home(), TensorId(tensor++), t, 0x88000,
                                                     static_cast<std::uint32_t>(held[t]), 0, kOpenEnd});
  }
  // Saves the recorded decisions so that each iteration can restore them before optimising.
  layer.gemm = layer.placement.gemm_decisions();
  layer.owners = layer.placement.owner_decisions();
  return layer;
}

void BM_CoordinateDescent(benchmark::State& state) {
  Layer layer = make_layer();
  const std::vector<std::uint64_t> reserve(kTiles, 0);
  for (auto _ : state) {
    // The optimiser changes the placement, so each iteration first restores the saved decisions.
    // The restore is inside the timing.
    layer.placement.replace_gemm_decisions(layer.gemm);
    layer.placement.replace_owner_decisions(layer.owners);
    // The reserve is zero on every tile.
    benchmark::DoNotOptimize(layer.policy.optimize_repeated_resident_placement(
        layer.placement, layer.schedule, layer.first, kInstances, reserve));
  }
}
BENCHMARK(BM_CoordinateDescent)->Unit(benchmark::kMillisecond);

void BM_GlobalRotation(benchmark::State& state) {
  // Sets the log filter to warn, so that only warnings and above are printed during the timed
  // loop.
  ipu_common::log::configure_stdout(ipu_common::log::Filter::parse("warn"), ipu_common::log::Format::Text,
                                    false);
  Layer layer = make_layer();
  const std::vector<std::uint64_t> zeros(kTiles, 0);
  for (auto _ : state) {
    layer.placement.replace_gemm_decisions(layer.gemm);
    layer.placement.replace_owner_decisions(layer.owners);
    // Starts from the same restored decisions as the coordinate descent, with zero vectors for
    // both per-tile inputs.
    benchmark::DoNotOptimize(layer.policy.optimize_repeated_resident_global_rotation(
        layer.placement, layer.schedule, layer.first, kInstances, zeros, zeros));
  }
}
BENCHMARK(BM_GlobalRotation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ipu_compiler

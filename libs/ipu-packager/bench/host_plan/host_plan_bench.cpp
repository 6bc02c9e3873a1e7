// Host transfer planning of the whole vision tower: the weights of 27
// encoder layers (QKV, attention output, MLP up and down in FP16 blocks of
// 128 x 64 dealt round-robin over the 1472 tiles, their biases and the two
// LayerNorm affines per layer), the patch input and the final output, with
// one resident allocation record per weight slice. Measures the static host
// layout, the per-tile host plans of all tiles on the pool, and the plan
// bytes of all tiles, and reports the layout's size as counters.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"
#include "ipu_runtime/host_plan/static_host_layout.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"

namespace {

using namespace ipu_runtime;

constexpr std::uint32_t kHidden = 1152;
constexpr std::uint32_t kIntermediate = 4304;
constexpr std::uint32_t kLayers = 27;
constexpr std::uint32_t kBlockRows = 128;
constexpr std::uint32_t kBlockColumns = 64;
constexpr std::uint32_t kDataStart = ipu_exchange::tile_memory::kDataWindowStart;
constexpr std::uint32_t kDataEnd = 0xE7000;

// Deals slices round-robin over the tiles, each tile filling its data window
// upward (wrapping: only the planning is measured, not the memory fit).
class Dealer {
 public:
  Dealer() : topology_(ipu_exchange::Topology::c600()), cursor_(topology_.size(), kDataStart) {}

  ipu_package::Binding binding(std::string name, std::uint64_t slices, std::uint32_t slice_bytes,
                               ipu_compiler::Schedule& schedule) {
    ipu_package::Binding b{std::move(name), "f16", {}, {}};
    for (std::uint64_t i = 0; i < slices; ++i) {
      const auto logical = static_cast<std::uint16_t>(next_++ % topology_.size());
      std::uint32_t& cursor = cursor_[logical];
      if (cursor + slice_bytes > kDataEnd) cursor = kDataStart;
      b.slices.push_back(
          ipu_package::HostSlice{i * slice_bytes, slice_bytes, topology_.physical(logical), cursor});
      schedule.allocations.push(ipu_compiler::AllocationRecord{
          .tensor = ipu_compiler::TensorId(next_), .tile = logical, .address = cursor, .bytes = slice_bytes});
      cursor += (slice_bytes + 63) / 64 * 64;
    }
    return b;
  }

 private:
  ipu_exchange::Topology topology_;
  std::vector<std::uint32_t> cursor_;
  std::uint64_t next_ = 0;
};

std::uint64_t blocks(std::uint32_t inner, std::uint32_t columns) {
  return std::uint64_t{(inner + kBlockRows - 1) / kBlockRows} *
         ((columns + kBlockColumns - 1) / kBlockColumns);
}

const ExecutableGraph& vision_tower() {
  static const ExecutableGraph graph = [] {
    ExecutableGraph g;
    Dealer dealer;
    constexpr std::uint32_t kBlockBytes = kBlockRows * kBlockColumns * 2;
    const std::array<std::pair<const char*, std::array<std::uint32_t, 2>>, 4> linears = {{
        {"qkv", {kHidden, 3 * kHidden}},
        {"attention_output", {kHidden, kHidden}},
        {"mlp_up", {kHidden, kIntermediate}},
        {"mlp_down", {kIntermediate, kHidden}},
    }};
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) {
      for (const auto& [name, shape] : linears) {
        const std::string prefix = fmt::format("encoder_layer_{:02}.{}", layer, name);
        g.weights.push_back(
            dealer.binding(prefix + ".weight", blocks(shape[0], shape[1]), kBlockBytes, g.schedule));
        g.weights.push_back(dealer.binding(prefix + ".bias", (shape[1] + kBlockColumns - 1) / kBlockColumns,
                                           2 * kBlockColumns, g.schedule));
      }
      for (const char* norm : {"layer_norm1", "layer_norm2"}) {
        g.weights.push_back(dealer.binding(fmt::format("encoder_layer_{:02}.{}.affine", layer, norm), 18,
                                           2 * 2 * kHidden / 18, g.schedule));
      }
    }
    // 729 patches of 14 x 14 x 3 FP16 values in, 729 x 1152 FP16 values out,
    // in row shards of 16 rows.
    g.inputs.push_back(dealer.binding("patches", 46, 16 * 588 * 2, g.schedule));
    g.outputs.push_back(dealer.binding("last_hidden_state", 46, 16 * kHidden * 2, g.schedule));
    return g;
  }();
  return graph;
}

const StaticHostLayout& planned_layout() {
  static const StaticHostLayout layout = build_static_host_layout(vision_tower(), 1);
  return layout;
}

std::vector<std::uint32_t> region_starts() {
  return std::vector<std::uint32_t>(ipu_exchange::kC600TileCount, 0x60000);
}

void BM_StaticHostLayout(benchmark::State& state) {
  const ExecutableGraph& graph = vision_tower();
  for (auto _ : state) benchmark::DoNotOptimize(build_static_host_layout(graph, 1));
  const StaticHostLayout& layout = planned_layout();
  std::size_t transfers = 0;
  for (const auto& phase : layout.weight_phases) transfers += phase.transfers.size();
  state.counters["weight_bindings"] = static_cast<double>(graph.weights.size());
  state.counters["weight_transfers"] = static_cast<double>(transfers);
  state.counters["weight_batches"] = static_cast<double>(layout.weight_phases.size());
  state.counters["allocation_records"] = static_cast<double>(graph.schedule.allocations.size());
}
BENCHMARK(BM_StaticHostLayout)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TileHostPlansAllTiles(benchmark::State& state) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const HostPhaseSequence phases(planned_layout());
  const auto starts = region_starts();
  std::uint64_t largest = 0;
  for (auto _ : state) {
    const auto plans = build_all_tile_host_plans(topology, phases, starts);
    for (const TileHostPlans& p : plans) largest = std::max<std::uint64_t>(largest, p.plan_end - 0x60000);
    benchmark::DoNotOptimize(plans.data());
  }
  state.counters["phases"] = static_cast<double>(phases.size());
  state.counters["largest_plan_bytes"] = static_cast<double>(largest);
  state.counters["threads"] = static_cast<double>(ipu_common::thread_count());
}
BENCHMARK(BM_TileHostPlansAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostPlanBytesAllTiles(benchmark::State& state) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const HostPhaseSequence phases(planned_layout());
  const auto plans = build_all_tile_host_plans(topology, phases, region_starts());
  for (auto _ : state) {
    ipu_common::parallel_for_index(plans.size(), [&](std::size_t i) {
      auto regions = zeroed_host_plan_regions(plans[i]);
      write_static_host_plans(topology.physical(static_cast<std::uint16_t>(i)),
                              host_plan_view(phases, plans[i]), regions);
      benchmark::DoNotOptimize(regions.data());
    });
  }
}
BENCHMARK(BM_HostPlanBytesAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

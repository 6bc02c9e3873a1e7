// Allocation store at full-model scale: about a million records over 1472
// tiles (resident weights, short-lived activations, exchange staging), and the
// tile-and-phase-window queries the planners make after every operator.
#include <random>

#include <benchmark/benchmark.h>

#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

constexpr std::size_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint32_t kWindowStart = ipu_exchange::tile_memory::kWindowStart;
constexpr std::uint32_t kWindowEnd = ipu_exchange::tile_memory::kWindowEnd;
constexpr std::size_t kOperators = 1400;
constexpr std::size_t kRecordsPerOperator = 720;

struct ModelBuilder {
  std::mt19937_64 rng{7};
  std::uint64_t next_tensor = 1;

  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }

  // The records one operator appends at exchange phase `phase` (its compute
  // phase follows).
  std::vector<AllocationRecord> operator_records(std::uint64_t phase) {
    std::vector<AllocationRecord> out;
    out.reserve(kRecordsPerOperator);
    for (std::size_t i = 0; i < kRecordsPerOperator; ++i) {
      AllocationRecord r;
      r.tensor = TensorId(next_tensor++);
      r.tile = static_cast<std::uint16_t>(pick(kTiles));
      r.bytes = static_cast<std::uint32_t>(64 + pick(128) * 64);
      const std::uint64_t roll = pick(100);
      if (roll < 20) {  // resident weight block
        r.address = static_cast<std::uint32_t>(0xa0000 + pick(0x40000 / 64) * 64);
        r.live_from = 0;
        r.live_until = kOpenEnd;
      } else if (roll < 30) {  // exchange staging of this phase
        r.kind = AllocationKind::exchange_staging(phase);
        r.address = static_cast<std::uint32_t>(0x50000 + pick(0x7000 / 32) * 32);
        r.live_from = phase;
        r.live_until = phase + 1;
      } else {  // activation: mostly short-lived, some kept for a residual
        r.address = static_cast<std::uint32_t>(0x58000 + pick(0x48000 / 64) * 64);
        r.live_from = phase + 1;
        r.live_until = phase + 2 + (pick(20) == 0 ? 40 : pick(6));
      }
      out.push_back(r);
    }
    return out;
  }
};

struct Model {
  AllocationStore store;
  ModelBuilder builder;
  std::uint64_t phases = 0;

  Model() {
    for (std::size_t op = 0; op < kOperators; ++op) {
      store.extend(builder.operator_records(phases));
      phases += 2;
    }
  }
};

// The full model's store with its index built.
const Model& model() {
  static const Model* built = [] {
    auto* m = new Model();
    (void)m->store.next_tensor_id();
    return m;
  }();
  return *built;
}

void BM_BuildIndex(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) {
    state.PauseTiming();
    AllocationStore copy = m.store;  // no index
    state.ResumeTiming();
    benchmark::DoNotOptimize(copy.next_tensor_id());
    state.PauseTiming();
    { AllocationStore drop = std::move(copy); }
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(m.store.size());
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the row-wise and GEMM appenders ask: everything live from the next
// phase to the open end, per tile, in the data window.
void BM_OccupiedOpenEndedAtEnd(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) {
    auto lists = m.store.occupied_intervals_by_tile(kTiles, m.phases, kOpenEnd, kWindowStart, kWindowEnd);
    benchmark::DoNotOptimize(lists.data());
  }
}
BENCHMARK(BM_OccupiedOpenEndedAtEnd)->Unit(benchmark::kMicrosecond);

// A finite window over the last operators.
void BM_OccupiedFiniteWindowAtEnd(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) {
    auto lists = m.store.occupied_intervals_by_tile(kTiles, m.phases - 4, m.phases, kWindowStart, kWindowEnd);
    benchmark::DoNotOptimize(lists.data());
  }
}
BENCHMARK(BM_OccupiedFiniteWindowAtEnd)->Unit(benchmark::kMicrosecond);

// A window in the middle of the schedule: visits every record ending after it
// starts (half the finite records).
void BM_OccupiedFiniteWindowMidSchedule(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) {
    auto lists =
        m.store.occupied_intervals_by_tile(kTiles, m.phases / 2, m.phases / 2 + 4, kWindowStart, kWindowEnd);
    benchmark::DoNotOptimize(lists.data());
  }
}
BENCHMARK(BM_OccupiedFiniteWindowMidSchedule)->Unit(benchmark::kMillisecond);

// Record indices over the last operators; the resident records are part of
// the answer.
void BM_OverlappingIndicesAtEnd(benchmark::State& state) {
  const Model& m = model();
  std::size_t found = 0;
  for (auto _ : state) {
    auto indices = m.store.overlapping_indices(m.phases - 4, m.phases);
    found = indices.size();
    benchmark::DoNotOptimize(indices.data());
  }
  state.counters["returned"] = static_cast<double>(found);
}
BENCHMARK(BM_OverlappingIndicesAtEnd)->Unit(benchmark::kMillisecond);

void BM_TensorLookups(benchmark::State& state) {
  const Model& m = model();
  std::mt19937_64 rng(3);
  const std::uint64_t tensors = m.store.maximum_tensor_id()->value;
  for (auto _ : state) {
    const TensorId tensor(1 + rng() % tensors);
    benchmark::DoNotOptimize(m.store.is_live_at(tensor, 17, m.phases / 2));
    benchmark::DoNotOptimize(m.store.indices_for_tensors({tensor}).size());
  }
}
BENCHMARK(BM_TensorLookups)->Unit(benchmark::kMicrosecond);

// The planners' loop: append one operator's records, then ask the open-ended
// occupancy question and place one tensor per tile from it.
void BM_AppendOperatorThenPlace(benchmark::State& state) {
  Model m;
  (void)m.store.next_tensor_id();
  const std::vector<SramRegion> arenas{{0x58000, 0xa0000, false}};
  for (auto _ : state) {
    m.store.extend(m.builder.operator_records(m.phases));
    m.phases += 2;
    auto lists = m.store.occupied_intervals_by_tile(kTiles, m.phases, kOpenEnd, kWindowStart, kWindowEnd);
    std::uint64_t sum = 0;
    for (auto& list : lists) sum += allocate_from_occupied_arenas(list, 2048, arenas, 8);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_AppendOperatorThenPlace)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace ipu_compiler

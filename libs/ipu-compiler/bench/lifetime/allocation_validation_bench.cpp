// Validation of large allocation plans: the packager validates the whole
// model's schedule (every encoder layer) at the start of each attempt.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint64_t kOpenEnd = UINT64_MAX;

// `count` records spread over every tile: per tile, 16 address slots reused
// over consecutive two-phase lifetimes, a resident record in a slot of its
// own, and every eighth record viewed through an alias.
Schedule plan(std::size_t count) {
  Schedule schedule;
  schedule.tile_count = kTiles;
  std::vector<AllocationRecord> records;
  records.reserve(count);
  std::uint64_t tensor = 1;
  for (std::size_t k = 0; records.size() < count; ++k) {
    for (std::uint16_t tile = 0; tile < kTiles && records.size() < count; ++tile) {
      AllocationRecord home{};
      home.kind = AllocationKind::home();
      home.tensor = TensorId{tensor++};
      home.tile = tile;
      home.bytes = 0x800;
      if (k == 0) {
        home.address = 0x4c000;
        home.live_from = 0;
        home.live_until = kOpenEnd;
      } else {
        home.address = 0x4d000 + static_cast<std::uint32_t>(k % 16) * 0x1000;
        home.live_from = (k / 16) * 2;
        home.live_until = home.live_from + 2;
      }
      records.push_back(home);
      if (k % 8 == 1 && records.size() < count) {
        AllocationRecord view = home;
        view.kind = AllocationKind::home_alias(home.tensor);
        view.tensor = TensorId{tensor++};
        view.address += 0x100;
        view.bytes = 0x200;
        records.push_back(view);
      }
    }
  }
  schedule.allocations.extend(std::move(records));
  return schedule;
}

void BM_ValidateAllocations(benchmark::State& state) {
  const Schedule schedule = plan(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    validate_allocations(schedule);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateAllocations)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ipu_compiler

// Lowers a synthetic schedule of realistic size: every tile of a C600 card,
// repeated layers of alternating exchange and compute phases. Each exchange
// phase moves one block per tile to a neighbour at a direct staging address
// (the pattern shifts within a layer and repeats across layers, as repeated
// encoder layers do); each compute phase runs one kernel per tile reading the
// received block and a resident tensor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::size_t kLayers = 27;
constexpr std::size_t kPairsPerLayer = 48;  // 2592 phases in all
constexpr std::uint32_t kBlockBytes = 2048;
constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

AllocationRecord home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  AllocationRecord r;
  r.kind = AllocationKind::home();
  r.tensor = tensor;
  r.tile = tile;
  r.address = address;
  r.bytes = bytes;
  r.live_from = 0;
  r.live_until = kOpen;
  return r;
}

// Tensors per tile t: 1 + 3t (sent block), 2 + 3t (resident operand), 3 + 3t (output).
Schedule synthetic_schedule() {
  Schedule schedule;
  schedule.tile_count = kTiles;
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    const std::uint64_t base = 1 + 3 * std::uint64_t{t};
    schedule.allocations.push(home(TensorId{base}, t, 0x60000, kBlockBytes));
    schedule.allocations.push(home(TensorId{base + 1}, t, 0x61000, kBlockBytes));
    schedule.allocations.push(home(TensorId{base + 2}, t, 0x62000, kBlockBytes));
  }
  auto key = std::make_shared<SpecializationKey>();
  key->kernel = "bench_kernel";
  std::shared_ptr<const SpecializationKey> shared_key = key;
  for (std::size_t layer = 0; layer < kLayers; ++layer) {
    for (std::size_t k = 0; k < kPairsPerLayer; ++k) {
      const std::uint16_t shift = static_cast<std::uint16_t>(1 + k);
      Phase::Exchange exchange;
      std::vector<std::pair<std::uint16_t, std::uint64_t>> received;  // (tile, tensor)
      for (std::uint16_t t = 0; t < kTiles; ++t) {
        Transfer transfer;
        transfer.tensor = TensorId{1 + 3 * std::uint64_t{t}};
        transfer.bytes = kBlockBytes;
        transfer.source = t;
        transfer.destination = static_cast<std::uint16_t>((t + shift) % kTiles);
        transfer.staging = 0x50000;
        exchange.transfers.push_back(transfer);
        received.emplace_back(transfer.destination, 1 + 3 * std::uint64_t{t});
      }
      schedule.phases.push_back(Phase{std::move(exchange)});
      Phase::Compute compute;
      compute.operation = schedule.phases.size();
      for (const auto& [tile, tensor] : received) {
        auto command = std::make_shared<KernelCommand>();
        command->inputs = {TensorId{tensor}, TensorId{2 + 3 * std::uint64_t{tile}}};
        command->arguments = {kBlockBytes};
        command->key = shared_key;
        command->output = TensorId{3 + 3 * std::uint64_t{tile}};
        command->tile = tile;
        compute.commands.push_back(std::move(command));
      }
      schedule.phases.push_back(Phase{std::move(compute)});
    }
  }
  return schedule;
}

const Schedule& shared_schedule() {
  static const Schedule schedule = synthetic_schedule();
  return schedule;
}

void lower_with_threads(benchmark::State& state, std::size_t threads) {
  ipu_common::log::configure_stdout(ipu_common::log::Filter::parse("warn"), ipu_common::log::Format::Text,
                                    false);
  const Schedule& schedule = shared_schedule();
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  ipu_common::set_thread_count(threads);
  for (auto _ : state) {
    std::vector<LoweredTileProgram> programs = lower_tile_programs_for_codegen(schedule, topology);
    benchmark::DoNotOptimize(programs.data());
    // Releasing the programs is the caller's business, not the lowering's.
    state.PauseTiming();
    programs = {};
    state.ResumeTiming();
  }
  ipu_common::set_thread_count(0);
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["tiles"] = kTiles;
}

void BM_LowerTilePrograms_AllCores(benchmark::State& state) { lower_with_threads(state, 0); }
void BM_LowerTilePrograms_OneCore(benchmark::State& state) { lower_with_threads(state, 1); }

void BM_LowerExchanges(benchmark::State& state) {
  const Schedule& schedule = shared_schedule();
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const AllocationIndex index(schedule.allocations.records());
  for (auto _ : state) {
    auto phases = lower_exchanges_with_index(schedule, topology, index, false);
    benchmark::DoNotOptimize(phases.data());
  }
}

BENCHMARK(BM_LowerTilePrograms_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_LowerTilePrograms_OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_LowerExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ipu_compiler

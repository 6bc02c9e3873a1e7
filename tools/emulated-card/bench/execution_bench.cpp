// The emulated card running all 1472 tiles: every step each even logical tile
// sends 64 words to its odd neighbour, then every tile adds two FP16 rows of
// 2048 values. Reports the emulated time per exchange/compute step of the
// whole card, the unit a model image is made of.
#include <benchmark/benchmark.h>

#include "emulated_card/card.hpp"
#include "emulated_card/device_execution.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowStart;

namespace codegen = ipu_runtime::static_codegen;

// Fixed addresses in each tile's memory for the start, complete, worker barrier and add-kernel
// entry points, the step program and the exchange plan.
constexpr std::uint32_t kStart = 0x4C100, kComplete = 0x4C200, kBarrier = 0x4C300, kAdd = 0x4C400;
constexpr std::uint32_t kProgram = 0x4D000, kPlan = ipu_exchange::tile_memory::kPlanAreaStart;
constexpr std::uint32_t kPairs = 1024;  // 2048 FP16 values per kernel call

// Writes consecutive 32-bit words 4 bytes apart, starting at `address`.
void write_words(TileMemory& memory, std::uint32_t address, std::span<const std::uint32_t> words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    memory.write_word(address + 4 * static_cast<std::uint32_t>(i), words[i]);
}

// Writes the marked entry code for `name`, then places `after` immediately past the marker. This
// way the instructions written at the entry are `after`.
void entry(TileMemory& memory, std::uint32_t address, const std::string& name,
           std::vector<std::uint32_t> after = {}) {
  memory.write(address, stand_in_sdk::marked_entry_code(name, 128));
  write_words(memory, address + stand_in_sdk::entry_marker_size(name), after);
}

// Pairs each even logical tile with its odd neighbour. The sender's exchange reads from 0x60000
// and the receiver's writes to 0x50000. Both tiles of the pair get the same entry points and step
// program, and different plan words.
std::vector<std::uint16_t> install(EmulatedCard& card, std::uint32_t steps) {
  const auto topology = ipu_exchange::Topology::c600();
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t logical = 0; logical < topology.size(); logical += 2) {
    auto exchange = topology.point_to_point(logical, logical + 1, 64);
    ipu_exchange::patch_sender_address(exchange.sender, 0x60000);
    auto receive = ipu_exchange::finalize_point_receiver(exchange.receiver, topology.physical(logical));
    ipu_exchange::patch_receiver_address(receive, 0x50000);
    for (int side = 0; side < 2; ++side) {
      const std::uint16_t physical = topology.physical(logical + side);
      TileState& state = card.tile(physical);
      // Marks the code region up to the plan area and a 0x1000-byte plan area after it, so the
      // card knows what each part of memory holds.
      state.layout.add(kWindowStart, kPlan, RegionKind::Code);
      state.layout.add(kPlan, kPlan + 0x1000, RegionKind::Plan);
      TileMemory& memory = state.memory;
      // Sets register 0 to the start entry and branches to it; the start entry then branches to
      // the step program at `kProgram`.
      write_words(memory, 0x4C010,
                  std::vector<std::uint32_t>{codegen::encode_short_setzi(0, kStart), codegen::encode_br(0)});
      entry(memory, kStart, "veltra_static_start",
            {codegen::encode_short_setzi(0, kProgram), codegen::encode_br(0)});
      entry(memory, kComplete, "veltra_static_complete",
            {codegen::encode_short_setzi(0, 0x70000), codegen::encode_br(0)});
      entry(memory, kBarrier, "veltra_static_worker_barrier");
      entry(memory, kAdd, "veltra_add_f16");
      // Each step runs the exchange entry word, the worker barrier, then the plan at `kPlan`. It
      // then loads registers 2 to 5 with the add kernel's operands (0x62000, 0x62000, 0x64000 and
      // `kPairs`) and calls the add kernel.
      std::vector<std::uint32_t> code(codegen::kBarrierPrologue.begin(), codegen::kBarrierPrologue.end());
      for (std::uint32_t s = 0; s < steps; ++s) {
        code.insert(
            code.end(),
            {codegen::kExchangeEntryWord, codegen::encode_call(kBarrier, codegen::kBarrierLink),
             codegen::encode_call(kPlan, codegen::kKernelLink), codegen::encode_short_setzi(2, 0x62000),
             codegen::encode_short_setzi(3, 0x62000), codegen::encode_short_setzi(4, 0x64000),
             codegen::encode_short_setzi(5, kPairs), codegen::encode_call(kAdd, codegen::kKernelLink)});
      }
      // After the last step the program branches to the complete entry, whose words branch on to
      // 0x70000.
      code.insert(code.end(), {codegen::encode_short_setzi(0, kComplete), codegen::encode_br(0)});
      write_words(memory, kProgram, code);
      // The sender tile runs the sender plan; its partner runs the receiver plan, finalized for
      // the sender's physical tile.
      if (side == 0) {
        write_words(memory, kPlan, exchange.sender);
      } else {
        write_words(memory, kPlan, receive);
      }
      tiles.push_back(physical);
    }
  }
  // Physical tile numbers in pair order, sender first; this is the set `DeviceExecution` runs.
  return tiles;
}

void BM_FullCardSteps(benchmark::State& state) {
  const auto steps = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    // Card construction and program installation are outside the timed region; only the execution
    // to completion is measured.
    state.PauseTiming();
    EmulatedCard card;
    const std::vector<std::uint16_t> tiles = install(card, steps);
    state.ResumeTiming();
    DeviceExecution execution(card, tiles);
    execution.run_to_completion();
    // Keeps the execution's result observable so the run cannot be optimised away.
    benchmark::DoNotOptimize(execution.kernels_run());
  }
  state.counters["steps"] = steps;
  // A rate over steps x iterations, inverted, gives seconds per step. For example, 64 steps in one
  // 0.128 s iteration report 2 ms per step.
  state.counters["step_time"] =
      benchmark::Counter(static_cast<double>(steps) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 16 and 64 steps per run; comparing them separates per-run overhead from the cost of each step,
// and wall-clock time is measured.
BENCHMARK(BM_FullCardSteps)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace emulated_card

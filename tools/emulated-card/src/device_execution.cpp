/*
 * Runs the loaded tiles' supervisor programs in lock step between host interactions.
 * DeviceExecution owns one SupervisorTile per tile, all started at the same address, and advances
 * them in parallel until they stop. Tiles stopped at an exchange step run it together and leave
 * with one shared cycle count; the loop repeats until they reach a host phase or their end.
 * execute_loaded_tiles and run_loaded_tiles wrap an execution in the program's compute and
 * host-phase callbacks, creating it on first use and finishing it on the last invocation.
 */
#include "emulated_card/device_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "emulated_card/card.hpp"
#include "emulated_card/exchange_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "ipu_common/parallel.hpp"

namespace emulated_card {
namespace {

constexpr std::uint64_t kExchangeCycles = 32;  // cycles an exchange step adds to the latest tile

std::string_view stop_name(TileStop stop) {
  switch (stop) {
    case TileStop::Exchange:
      return "an exchange step";
    case TileStop::HostPhase:
      return "a host phase";
    case TileStop::Completed:
      return "the end of its program";
  }
  return "?";
}

}  // namespace

DeviceExecution::DeviceExecution(EmulatedCard& card, std::span<const std::uint16_t> tiles,
                                 std::uint32_t start) {
  tiles_.reserve(tiles.size());
  for (std::uint16_t t : tiles) {
    // Each tile's state comes from the card, which creates it if needed, together with the card's
    // kernel settings.
    tiles_.push_back(std::make_unique<SupervisorTile>(t, card.tile(t), card.kernel_settings()));
    tiles_.back()->start(start);
  }
}

void DeviceExecution::run_to_host_phase() {
  for (;;) {
    // Results come back in tile order, so stops[i] belongs to tiles_[i].
    const std::vector<TileStop> stops =
        ipu_common::parallel_map_ordered(tiles_.size(), [&](std::size_t i) { return tiles_[i]->advance(); });
    if (tiles_.empty()) return;
    for (std::size_t i = 1; i < stops.size(); ++i) {
      // All tiles must agree: either every tile is at an exchange step or none is. One tile at an
      // exchange step while another is at a host phase or its end is an execution fault.
      const bool both_exchange = stops[i] == TileStop::Exchange && stops[0] == TileStop::Exchange;
      const bool both_rest = stops[i] != TileStop::Exchange && stops[0] != TileStop::Exchange;
      if (!both_exchange && !both_rest)
        execution_fault("after exchange step {} tile {} is at {} while tile {} is at {}", exchange_steps_,
                        tiles_[0]->tile(), stop_name(stops[0]), tiles_[i]->tile(), stop_name(stops[i]));
    }
    // If there is no exchange step, the tiles have reached a host phase or their end, which the
    // caller handles.
    if (stops[0] != TileStop::Exchange) return;
    std::vector<ExchangeParticipant> participants;
    participants.reserve(tiles_.size());
    for (const auto& tile : tiles_)
      participants.push_back({tile->tile(), tile->plan_address(), &tile->memory()});
    execute_exchange_step(participants, exchange_steps_);
    ++exchange_steps_;
    // The tiles leave the exchange together: one cycle count for all.
    std::uint64_t latest = 0;
    for (const auto& tile : tiles_) latest = std::max(latest, tile->cycles());
    // For example, tiles at 100 and 140 cycles both leave at 172.
    for (const auto& tile : tiles_) tile->synchronise_cycles(latest + kExchangeCycles);
  }
}

void DeviceExecution::run_to_completion() {
  while (!completed()) {
    const std::uint64_t before = exchange_steps_;
    const std::uint64_t kernels = kernels_run();
    run_to_host_phase();
    // A round that ran no exchange step and no kernel, while some tile is unfinished, means that
    // tile waits at a host phase no further invocation will drive. The first such tile is
    // reported.
    if (!completed() && exchange_steps_ == before && kernels_run() == kernels) {
      for (const auto& tile : tiles_) {
        if (!tile->completed())
          execution_fault("tile {} waits at a host phase at 0x{:x} after the last invocation", tile->tile(),
                          tile->context().program_counter);
      }
    }
  }
}

void DeviceExecution::drive_host_phases(HostSpace host) {
  host_ = std::move(host);
  // The callback is kept in the execution before each tile is given it.
  for (const auto& tile : tiles_) tile->drive_host_phases(host_);
}

void DeviceExecution::run_host_step() {
  run_to_host_phase();
  for (const auto& tile : tiles_) {
    // Every tile must be waiting at a host phase before any of them runs it; the phases then run
    // in parallel.
    if (!tile->host_phase_pending())
      execution_fault("tile {} is at the end of its program at a host step", tile->tile());
  }
  ipu_common::parallel_map_ordered(tiles_.size(), [&](std::size_t i) {
    tiles_[i]->run_host_phase();
    return 0;
  });
}

bool DeviceExecution::completed() const {
  for (const auto& tile : tiles_)
    if (!tile->completed()) return false;
  return true;
}

std::uint64_t DeviceExecution::kernels_run() const {
  std::uint64_t total = 0;
  for (const auto& tile : tiles_) total += tile->kernels_run();
  return total;
}

ComputeStep execute_loaded_tiles(const DeviceProgram& program, std::vector<std::uint16_t> tiles) {
  std::size_t last_call = 0;
  // The last call with invocations decides when the tiles finish. For example, calls initialize
  // (1) and graph (3) give graph with last invocation 2.
  for (std::size_t c = 0; c < program.calls.size(); ++c)
    if (program.calls[c].invocations > 0) last_call = c;
  const std::string last_name = program.calls.empty() ? std::string() : program.calls[last_call].name;
  const std::uint32_t last_invocation = program.calls.empty() ? 0 : program.calls[last_call].invocations - 1;
  // The execution is created on first use inside the callback and held through a shared pointer,
  // so every copy of the callback shares it.
  auto execution = std::make_shared<std::unique_ptr<DeviceExecution>>();
  return [execution, last_name, last_invocation, tiles](EmulatedCard& card, const DeviceCall& call,
                                                        std::uint32_t invocation) {
    // Calls with any other name do nothing here.
    if (call.name != last_name) return;  // the tiles run the graph's invocations only
    if (!*execution)
      *execution = std::make_unique<DeviceExecution>(card, tiles.empty() ? card.loaded_tiles() : tiles);
    // Earlier invocations stop at the next host phase; the last one runs every tile to its end.
    if (call.name == last_name && invocation == last_invocation) {
      (*execution)->run_to_completion();
    } else {
      (*execution)->run_to_host_phase();
    }
  };
}

void run_loaded_tiles(DeviceProgram& program, std::vector<std::uint16_t> tiles) {
  // An application without host plans (hand-built, no plan segment on any
  // tile) has no host exchange programs to run: its batches move the data.
  const bool planned = std::ranges::any_of(program.layouts, [](const auto& layout) {
    return std::ranges::any_of(layout.second.regions(),
                               [](const MemoryRegion& region) { return region.kind == RegionKind::Plan; });
  });
  if (!planned) {
    program.compute = execute_loaded_tiles(program, std::move(tiles));
    // In both branches, the tiles rather than the card store the completion.
    program.tiles_store_completion = true;
    return;
  }
  struct Run {
    std::unique_ptr<DeviceExecution> execution;
    std::vector<std::uint16_t> tiles;
    std::string last_call;
    std::uint32_t last_invocation = 0;

    DeviceExecution& start(EmulatedCard& card) {
      if (!execution) {
        execution = std::make_unique<DeviceExecution>(card, tiles.empty() ? card.loaded_tiles() : tiles);
        // The driver reads host pages through the card, so the card must outlive the execution.
        execution->drive_host_phases([&card](std::uint64_t offset, std::uint32_t length) {
          return card.host_space_bytes(offset, length);
        });
      }
      return *execution;
    }
    bool last(const DeviceCall& call, std::uint32_t invocation) const {
      return call.name == last_call && invocation == last_invocation;
    }
  };
  auto run = std::make_shared<Run>();
  run->tiles = std::move(tiles);
  for (const DeviceCall& call : program.calls) {
    // The last call in order that has invocations sets the final invocation.
    if (call.invocations > 0) run->last_call = call.name, run->last_invocation = call.invocations - 1;
  }
  program.compute = [run](EmulatedCard& card, const DeviceCall& call, std::uint32_t invocation) {
    DeviceExecution& execution = run->start(card);
    // With output batches, the last invocation still ends at a host phase, and host_phases
    // completes it after the final hand-over.
    if (run->last(call, invocation) && call.output_batches.empty()) {
      execution.run_to_completion();
    } else {
      execution.run_to_host_phase();
    }
  };
  program.host_phases = [run](EmulatedCard& card, const DeviceCall& call, std::uint32_t invocation,
                              std::uint32_t step) {
    DeviceExecution& execution = run->start(card);
    execution.run_host_step();
    // hand_overs counts 2 per input batch and 2 per output batch. So with 1 input and 2 output
    // batches, step 5 is the last and runs the tiles to their end.
    if (run->last(call, invocation) && step + 1 == call.hand_overs()) execution.run_to_completion();
  };
  program.tiles_store_completion = true;
}

}  // namespace emulated_card

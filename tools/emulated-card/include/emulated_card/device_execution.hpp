// DeviceExecution: the emulated card running the programs it loaded. Every
// tile's supervisor starts at the tile start address; the tiles run on the
// thread pool between synchronisation points, and at each exchange step the
// card runs the exchange over all tiles (exchange_execution.hpp). In the
// host exchange, each data step runs one host phase on every tile
// (host_phase_execution.hpp) and a compute runs the tiles to their next host
// phase or their end (`run_loaded_tiles`); tests and benchmarks also use it
// directly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emulated_card/device_program.hpp"
#include "emulated_card/supervisor_tile.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace emulated_card {

class DeviceExecution {
 public:
  // The tiles of `card` listed in `tiles` (physical), started at `start`.
  DeviceExecution(EmulatedCard& card, std::span<const std::uint16_t> tiles,
                  std::uint32_t start = ipu_exchange::tile_memory::kTileStartAddress);

  // Runs every tile until all stop at a host phase or have ended, running
  // the exchange steps between. ExecutionError when tiles disagree about the
  // next synchronisation point or a tile or exchange faults.
  void run_to_host_phase();
  // Runs (passing host phases, unless the card drives them) until every
  // tile has ended.
  void run_to_completion();
  // From now on the tiles stop in every host-phase routine and run their
  // phases only in `run_host_step`, addressing the host through `host`.
  void drive_host_phases(HostSpace host);
  // Runs the tiles to their next host phase and runs that phase on every
  // tile. ExecutionError when a tile has ended instead or a phase faults.
  void run_host_step();

  bool completed() const;
  std::uint64_t exchange_steps() const noexcept { return exchange_steps_; }
  std::uint64_t kernels_run() const;

 private:
  std::vector<std::unique_ptr<SupervisorTile>> tiles_;
  HostSpace host_;
  std::uint64_t exchange_steps_ = 0;
};

// A compute step that runs the card's tiles (`tiles`, or the loaded tiles
// when empty): created on the first compute of the program's last call, it runs them to their output host
// phases at each compute, and to their end at the compute of the program's last invocation. Failures are
// ExecutionErrors, which the card records as protocol errors.
ComputeStep execute_loaded_tiles(const DeviceProgram& program, std::vector<std::uint16_t> tiles = {});

// Makes `program` run the loaded tiles from the first hand-over on: every
// input and output step runs the tiles' host phases (their host exchange
// programs move the data between the pages and tile memory), every compute
// runs them to their next host phase, and after the last step they run to
// their end, where their completion routine stores the completion word.
// An application whose tiles carry no plan segment at all (hand-built test
// applications) has no host programs: its compute runs as
// `execute_loaded_tiles` and the card moves its batches.
// `tiles` (physical) stands in for the loaded tiles when not empty.
void run_loaded_tiles(DeviceProgram& program, std::vector<std::uint16_t> tiles = {});

}  // namespace emulated_card

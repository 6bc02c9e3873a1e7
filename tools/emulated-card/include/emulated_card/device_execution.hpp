// DeviceExecution: the emulated card running the programs it loaded. Every
// tile's supervisor starts at the tile start address; the tiles run on the
// thread pool between synchronisation points, and at each exchange step the
// card runs the exchange over all tiles (exchange_execution.hpp). A compute
// of the host exchange runs the tiles until each stops at its output host
// phases or ends. Used as the compute step of a device program
// (`execute_loaded_tiles`) and directly by tests and benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emulated_card/device_program.hpp"
#include "emulated_card/supervisor_tile.hpp"

namespace emulated_card {

class DeviceExecution {
 public:
  // The tiles of `card` listed in `tiles` (physical), started at `start`.
  DeviceExecution(EmulatedCard& card, std::span<const std::uint16_t> tiles,
                  std::uint32_t start = kTileStartAddress);

  // Runs every tile until all stop at a host phase or have ended, running
  // the exchange steps between. ExecutionError when tiles disagree about the
  // next synchronisation point or a tile or exchange faults.
  void run_to_host_phase();
  // Runs (passing host phases) until every tile has ended.
  void run_to_completion();

  bool completed() const;
  std::uint64_t exchange_steps() const noexcept { return exchange_steps_; }
  std::uint64_t kernels_run() const;

 private:
  std::vector<std::unique_ptr<SupervisorTile>> tiles_;
  std::uint64_t exchange_steps_ = 0;
};

// A compute step that runs the card's tiles (`tiles`, or the loaded tiles
// when empty): created on the first compute of the program's last call, it runs them to their output host
// phases at each compute, and to their end at the compute of the program's last invocation. Failures are
// ExecutionErrors, which the card records as protocol errors.
ComputeStep execute_loaded_tiles(const DeviceProgram& program, std::vector<std::uint16_t> tiles = {});

// Makes `program` run the loaded tiles (`execute_loaded_tiles`), whose
// completion routine then stores the completion word.
void run_loaded_tiles(DeviceProgram& program);

}  // namespace emulated_card

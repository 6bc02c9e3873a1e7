// Host phase execution: what a tile does when its control code calls a
// host-phase routine of the static runtime. An active phase copies the
// phase's packet data (from the run descriptor table) into the tile's host
// window, decodes the tile's host exchange program at the program address
// and moves the packets it names between the tile's memory and the host
// address space, then copies a staged transfer to its destination; an
// inactive phase runs the idle program, which moves nothing. Used by
// SupervisorTile when the card drives the host phases (DeviceExecution).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "emulated_card/tile_state.hpp"

namespace emulated_card {

// The host address space as the tiles address it: bytes at `offset` of
// `length`, or nothing when that range lies in no attached page. Called from
// tiles running in parallel, so it must not change shared state.
using HostSpace = std::function<std::optional<std::span<std::uint8_t>>(std::uint64_t offset,
                                                                        std::uint32_t length)>;

// One call of a host-phase routine: `phases` phases that share one program;
// an active run (`veltra_static_host_run`) carries its descriptor table, an
// inactive one (`veltra_static_repeat_call`) only the idle program.
struct HostPhaseRun {
  bool active = false;
  std::uint32_t phases = 0;
  std::uint32_t table = 0;
  std::uint32_t program = 0;
};

// Runs phase `phase` of `run` on `tile`. ExecutionError naming the tile and
// address for a program or packet the card does not know, a packet for
// another tile, a host range outside the attached pages or a tile range
// outside tile memory.
void run_host_phase(std::uint16_t tile, TileMemory& memory, const HostPhaseRun& run, std::uint32_t phase,
                    const HostSpace& host);

}  // namespace emulated_card

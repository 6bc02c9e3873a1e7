// Per-tile host plans: for one tile, which host phases of the static host
// layout it takes part in (its own packet, or the exchange-request duty for
// other tiles), the host exchange program and packet data of each active
// phase, and the run descriptor tables its static runtime reads, all laid out
// once each in the tile's host plan region. The packager builds them for every
// tile on the thread pool; the host plan bytes write them and the control
// code generator calls the programs phase by phase.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/host_plan/host_phase_sequence.hpp"
#include "ipu_runtime/host_plan/host_transfers.hpp"

namespace ipu_runtime {

// The program of a phase the tile sits out.
inline constexpr std::uint32_t kIdleHostProgram[] = {0x40C00001, 0x41800001, 0x43A00000};

// What the runtime copies before a phase's program runs. `destination` and
// `words` are read together as one u64 (destination in the low half).
struct HostPacketCopy {
  std::uint32_t present = 0;      // 1 when the phase is active
  std::uint32_t source = 0;       // plan-region address of the data words
  std::uint32_t destination = 0;  // 0x50000 (request masks first) or 0x50008
  std::uint32_t words = 0;

  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

// Marks the first phase of a static run and where its descriptor table is.
struct HostRunReference {
  std::uint32_t present = 0;
  std::uint32_t address = 0;

  friend bool operator==(const HostRunReference&, const HostRunReference&) = default;
};

// [start, end) inside a tile's host plan region.
struct HostPlanRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const HostPlanRange&, const HostPlanRange&) = default;
};

struct TileHostPlans {
  std::vector<HostPlanRange> program_ranges;     // the idle program first
  std::vector<HostPlanRange> data_ranges;        // packet data and run tables, in layout order
  std::vector<std::uint32_t> program_addresses;  // per phase
  std::vector<HostPacketCopy> packet_copies;     // per phase
  std::vector<HostRunReference> run_references;  // per phase
  std::uint32_t idle_program_address = 0;        // region start raised to a multiple of 64
  std::uint32_t plan_end = 0;                    // first address after everything laid out

  friend bool operator==(const TileHostPlans&, const TileHostPlans&) = default;
};

// A phase's host exchange program (ending in the return word) and the data
// words copied into tile memory before it runs (absent for the idle program).
struct HostPhaseInstructions {
  std::vector<std::uint32_t> program;
  std::optional<std::vector<std::uint32_t>> data;

  friend bool operator==(const HostPhaseInstructions&, const HostPhaseInstructions&) = default;
};

// The tile has a transfer in the phase, or serves some transfer tile t with
// (t AND 0x3D) equal to it. A phase with a transfer tile above 4095 gives
// false unless the tile has its own transfer.
bool host_phase_is_active(std::uint16_t tile, const StaticHostPhase& phase);

// The program and data of the phase on the tile: its own transfer's target
// program, the exchange-request program for the tiles it serves, both
// combined, or the idle program. Passes on ExchangeError (HostPacket for a
// transfer tile above 4095 or a transfer no packet plan accepts).
HostPhaseInstructions host_phase_instructions(std::uint16_t tile, const StaticHostPhase& phase);

// Three words per phase of one static run: staged copy destination, packed
// copy counts, packet data source. Throws RuntimeError "host run phase and
// packet counts differ", "inactive phase included in a static host run",
// "active host run has no packet copy", "host descriptor copy count exceeds
// packed field", "host packet destination is not encodable".
std::vector<std::uint32_t> host_run_descriptor_words(std::uint16_t tile, const HostPhaseSequence& phases,
                                                     std::span<const HostPacketCopy> copies);

// The host plans of one logical tile whose plan region starts at
// `region_start`. Throws ExchangeError::Tile for a tile outside the table, the
// other exchange errors of the phase programs, RuntimeError with the layout
// and descriptor messages, or the conversion error.
TileHostPlans build_tile_host_plans(std::uint16_t logical_tile, const ipu_exchange::Topology& topology,
                                    const HostPhaseSequence& phases, std::uint32_t region_start);

// build_tile_host_plans for logical tiles 0, 1, ... (one per region start) on
// the thread pool, in tile order; the first error ends the step.
std::vector<TileHostPlans> build_all_tile_host_plans(const ipu_exchange::Topology& topology,
                                                     const HostPhaseSequence& phases,
                                                     std::span<const std::uint32_t> region_starts);

}  // namespace ipu_runtime

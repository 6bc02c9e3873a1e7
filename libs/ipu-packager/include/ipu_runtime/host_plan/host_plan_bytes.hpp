// Host plan bytes: the words of a tile's host plans (the program of every
// phase, the packet data and the run descriptor tables) recomputed with the
// operations that laid them out and written as little-endian bytes at the
// addresses the tile's TileHostPlans recorded. The packager calls it per tile
// once the host plan regions are placed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_runtime/host_plan/host_phase_sequence.hpp"
#include "ipu_runtime/host_plan/static_data.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"

namespace ipu_runtime {

// The layout's phases and one tile's per-phase plan addresses (possibly
// relocated since the plans were built).
struct StaticHostPlanView {
  HostPhaseSequence phases;
  std::span<const std::uint32_t> program_addresses;
  std::span<const HostPacketCopy> packet_copies;
  std::span<const HostRunReference> run_references;
};

// The view of `plans` over `phases`; both must outlive it.
StaticHostPlanView host_plan_view(const HostPhaseSequence& phases, const TileHostPlans& plans);

// One zero-filled region per program range and then per data range of the
// plans, in their order.
std::vector<StaticDataRegion> zeroed_host_plan_regions(const TileHostPlans& plans);

// Writes the tile's phase programs, packet data and run tables into the
// regions. The first inactive phase writes the idle program; later inactive
// phases write nothing. Throws RuntimeError with the region writers' messages,
// "active host phase has no packet copy", "host packet copy size changed after
// layout", "aliased static host run tables have different contents", the
// descriptor messages or the conversion error, and passes on exchange errors.
// Bytes written before an error stay written.
void write_static_host_plans(std::uint16_t tile, const StaticHostPlanView& plan,
                             std::span<StaticDataRegion> regions);

}  // namespace ipu_runtime

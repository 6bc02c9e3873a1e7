// The host side of a packaging attempt: the static host layout with its
// transfer report, every tile's host plans laid out after its exchange plans,
// and what the control-code generator reads of them (the per-phase entries of
// the tile and the runtime and kernel addresses of its support image).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/host_plan/static_host_layout.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace ipu_runtime {

struct AttemptHostPlans {
  StaticHostLayout layout;
  std::vector<TileHostPlans> tiles;  // one per tile program
};

// Builds the static host layout (its errors pass through), checks and
// reports its transfers, and lays out every tile's host plans from the end
// of the tile's exchange plans, tiles in parallel.
AttemptHostPlans plan_attempt_host_transfers(const ExecutableGraph& graph,
                                             const ipu_exchange::Topology& topology,
                                             std::uint32_t invocations,
                                             std::span<const std::uint32_t> plan_ends);

// The host phase entries of one tile: per phase of the weight, input and
// output lists, whether the physical tile takes part, the program address
// and the run reference of its plans.
static_codegen::HostPhaseEntries host_phase_entries(std::uint16_t physical_tile,
                                                    const StaticHostLayout& layout,
                                                    const TileHostPlans& plans);

// The symbol addresses of a linked support image, as the generator reads them.
static_codegen::StaticSymbols static_symbols_of(const ipu_elf::LinkedImage& image);

}  // namespace ipu_runtime

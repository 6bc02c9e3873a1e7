// Checks and reports of a packaging attempt that stand between its larger
// steps: the tile numbering against the schedule and the weights against the
// permanent allocations (before anything else), the exchange launch count
// shared by every tile, and the report of the static host transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/host_plan/static_host_layout.hpp"

namespace ipu_runtime {

// The numbering covers the schedule's tiles, and every weight slice lies
// inside one permanent Home allocation (live for the whole program) of its
// physical tile. Throws RuntimeError "the direct C600 runtime requires a
// schedule for every discovered tile", "resident allocation address
// overflow", "resident host binding address overflow", "resident host tensor
// {} slice on physical tile {} at 0x{:x}..0x{:x} has no permanent
// allocation", the conversion error, or ExchangeError::tile for a record on a
// tile outside the numbering.
void check_resident_weights(const ExecutableGraph& graph, const ipu_exchange::Topology& topology);

// The number of exchange launches that every tile's plans share; throws
// RuntimeError "per-tile programs disagree on exchange launch count". With
// no tiles, 0.
std::size_t exchange_launch_count(std::span<const std::size_t> exchange_steps_by_tile);

// Logs DEBUG "deduplicated device exchange plans" with the smallest and
// largest plan end (0x58000 for both without tiles).
void log_exchange_plan_ends(std::span<const std::uint32_t> plan_ends);

// Checks that every host transfer's physical tile has a host packet
// (ExchangeError::host_packet from tile 0x1000 on) and logs DEBUG "planned
// static host transfer" for each, phases numbered across the weight, input
// and output phases.
void check_static_host_transfers(const StaticHostLayout& layout);

}  // namespace ipu_runtime

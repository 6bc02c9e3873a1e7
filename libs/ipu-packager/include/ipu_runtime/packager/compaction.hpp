// Allocation compaction: moves tensor allocations out of address ranges that
// must become free (for code or static runtime data) and out of each other's
// way. Every tile's movable allocations are re-placed by an offline colouring
// of its SRAM over time, trying the eight strategies of colouring_strategy.hpp
// in order; then every graph address pointing into moved storage is rewritten
// and the allocation store is validated. Used by the packaging attempt, the
// static runtime placement and the provisional layout normalisation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"

namespace ipu_runtime {

// Re-places the movable allocations of every logical tile around
// `reservations` (one list per tile of `topology`) and returns how many
// changed address. A transient allocation may move inside the transient
// arenas; a resident Home allocation inside the resident arenas, only when
// `allow_resident_relocation` and the graph has a memory policy. `label`
// names the purpose in messages.
//
// Throws RuntimeError (or the lowering's CompileError). Every error raised
// before the rewriting step leaves the graph untouched, so callers may retry;
// errors of the rewriting step and of the final validation come after
// addresses may have been written. A result of 0 means nothing moved.
std::uint64_t compact_allocations_around(ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                         std::span<const AddressRanges> reservations,
                                         const ipu_compiler::ResolvedKernelMemoryConstraints& constraints,
                                         std::string_view label, bool allow_resident_relocation);

// The same with the relocation constraints already derived from the graph's
// records as they stand (relocation_memory_constraints): the packaging
// attempt derives them once and hands them to each of its compactions.
std::uint64_t compact_allocations_around(ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                         std::span<const AddressRanges> reservations,
                                         const RelocationMemoryConstraints& relocation, std::string_view label,
                                         bool allow_resident_relocation);

}  // namespace ipu_runtime

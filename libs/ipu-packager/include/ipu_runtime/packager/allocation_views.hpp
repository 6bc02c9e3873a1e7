// The per-tile views of the tensor allocations that a packaging attempt keeps
// code and static runtime data clear of: the footprints of every allocation,
// the ranges that stay put when only transient tensors may move (fixed), and
// those that stay put even when resident tensors may move too (immovable).
#pragma once

#include <cstddef>
#include <vector>

#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"

namespace ipu_runtime {

// One range list per logical tile.
using TileRangeLists = std::vector<AddressRanges>;

// The transient arenas of the graph: its memory policy's transient regions,
// or 0x58000..0x80000 and 0x88000..0xe7bb0 (bottom-up) without a policy.
std::vector<ipu_compiler::SramRegion> transient_arenas(const ExecutableGraph& graph);
// The memory policy's resident regions; none without a policy.
std::vector<ipu_compiler::SramRegion> resident_arenas(const ExecutableGraph& graph);

// Footprint of every non-alias allocation (address..address + max(bytes,
// accessed extent)), merged per tile. Throws "allocation address overflow".
TileRangeLists allocation_footprints_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                             const RelocationMemoryConstraints& constraints);

// Footprints of the allocations that are not transient allocations wholly
// inside a transient arena, in store order (not merged). Throws "fixed
// allocation address overflow".
TileRangeLists fixed_allocation_ranges_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                               const RelocationMemoryConstraints& constraints);

// As the fixed ranges, also leaving out resident Home allocations wholly
// inside a resident arena. Throws "immovable allocation address overflow".
TileRangeLists immovable_allocation_ranges_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                                   const RelocationMemoryConstraints& constraints);

}  // namespace ipu_runtime

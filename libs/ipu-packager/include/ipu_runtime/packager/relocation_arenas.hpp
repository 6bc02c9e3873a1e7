// Relocation arenas: where compaction may put one moved allocation. A
// memory policy's arenas are cut at the boundaries of the tile's memory
// segments (ordinary low memory, the interleaved element, ordinary high
// memory), so a moved allocation never straddles ordinary and interleaved
// memory and never ends above the data window; an allocation that kernels
// need in interleaved memory only gets the interleaved pieces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_runtime {

// The allocation's own arenas, in the order of `arenas`, each piece keeping
// its arena's direction. Never empty: throws RuntimeError "memory policy has
// no {required interleaved|compatible} relocation arena for tensor {} on
// tile {}".
std::vector<ipu_compiler::SramRegion> relocation_arenas_for_allocation(
    const ipu_compiler::AllocationRecord& allocation, std::span<const ipu_compiler::SramRegion> arenas,
    bool required_interleaved);

}  // namespace ipu_runtime

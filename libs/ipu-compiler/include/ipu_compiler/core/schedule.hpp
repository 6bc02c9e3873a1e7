// Schedule: the compiled program of one graph before packaging: layout
// records, phases in execution order, the allocation store, the per-tile peak
// SRAM table and the tile count. Planners build and append to it; the
// validation, lowering and packaging passes read it. A copy shares the kernel
// commands and copies the store without its index.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/layout.hpp"
#include "ipu_compiler/core/phase.hpp"

namespace ipu_compiler {

class Schedule {
 public:
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  AllocationStore allocations;
  // Tile -> bytes of the planner's data window used on it (highest address
  // reached minus the window base).
  std::map<std::uint16_t, std::uint32_t> peak_sram_by_tile;
  std::uint16_t tile_count = 0;
};

}  // namespace ipu_compiler

// AllocationAddressPlan: the address every allocation has after compaction
// (alias allocations following the allocations they view) and the old ranges
// of the storage that moves, per tile. Compaction builds it from its chosen
// placements; capturing the graph's references consults it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/packager/allocation_reference_index.hpp"

namespace ipu_runtime {

// (allocation index, new address)
using AllocationMove = std::pair<std::size_t, std::uint32_t>;

class AllocationAddressPlan {
 public:
  // Applies `moves` (later moves of one allocation win) and links every
  // HomeAlias to the owner of its source span, so it keeps its offset in the
  // owner. Throws RuntimeError: an alias span error of the index, "allocation
  // alias address overflow", "allocation alias ownership contains a cycle".
  AllocationAddressPlan(const ExecutableGraph& graph, std::span<const AllocationMove> moves,
                        const AllocationReferenceIndex& index);

  // One address per allocation, in store order.
  const std::vector<std::uint32_t>& final_addresses() const noexcept { return final_; }
  // Per logical tile: the merged old extents of the moved non-alias
  // allocations.
  const std::vector<AddressRanges>& moved_ranges() const noexcept { return moved_; }

  // Whether address..address + length meets moved storage of the tile.
  // Throws "graph address span overflow" and "graph address tile is outside
  // the allocation plan".
  bool moved_overlap(std::size_t tile, std::uint32_t address, std::uint32_t length) const;

 private:
  // Replaces every linked alias's address by its owner's resolved address
  // plus its offset (iteratively, memoised; a cycle is an error).
  static void resolve(std::vector<std::uint32_t>& final_addresses,
                      const std::vector<std::optional<AllocationOwner>>& links);

  std::vector<std::uint32_t> final_;
  std::vector<AddressRanges> moved_;
};

}  // namespace ipu_runtime

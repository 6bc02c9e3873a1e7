/*
 * Builds each tile's reservations by concatenating its static runtime ranges with its executable
 * element ranges and merging them. Both spans are indexed by tile and must have the same length.
 */
#include "ipu_runtime/packager/relayout_reservations.hpp"

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

std::vector<AddressRanges> static_runtime_reservations(std::span<const AddressRanges> static_runtime_ranges,
                                                       std::span<const AddressRanges> executable_elements) {
  // Unequal lengths fail here instead of pairing one tile's ranges with another's.
  if (static_runtime_ranges.size() != executable_elements.size()) {
    fail("static runtime reservations need executable element ranges for every tile");
  }
  std::vector<AddressRanges> reservations;
  reservations.reserve(static_runtime_ranges.size());
  for (std::size_t tile = 0; tile < static_runtime_ranges.size(); ++tile) {
    // The static ranges are copied, so the caller's input is left unchanged.
    AddressRanges ranges = static_runtime_ranges[tile];
    ranges.insert(ranges.end(), executable_elements[tile].begin(), executable_elements[tile].end());
    reservations.push_back(merge_address_ranges(std::move(ranges)));
  }
  return reservations;
}

}  // namespace ipu_runtime

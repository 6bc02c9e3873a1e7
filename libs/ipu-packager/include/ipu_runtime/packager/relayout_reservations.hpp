// The ranges the static runtime placement keeps tensors out of when it moves
// them: the tile's static runtime ranges together with the memory elements
// that hold its code. Leaving the code's elements out would let that move
// put tensors into code, which invalidates the stored code placement and
// makes the next attempts move the tensors back and forth.
#pragma once

#include <span>
#include <vector>

#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

// Per tile, the static runtime ranges and the executable element ranges,
// merged. Both lists hold one entry per tile; a count mismatch fails with
// "static runtime reservations need executable element ranges for every
// tile".
std::vector<AddressRanges> static_runtime_reservations(std::span<const AddressRanges> static_runtime_ranges,
                                                       std::span<const AddressRanges> executable_elements);

}  // namespace ipu_runtime

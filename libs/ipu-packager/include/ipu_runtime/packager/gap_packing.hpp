// Gap packing: places objects into the free gaps of one tile's SRAM, largest
// object first, each into the fitting gap that it leaves the smallest
// remainder in (the earlier gap on a tie). The executable placement and the
// static data placement use it with the gaps of the SRAM region operations.
// On success every object lies inside one of the gaps and no two overlap; on
// failure nothing is placed and the error names the object's size, the label
// and the tile.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

struct PackedObjects {
  // Object start -> new address (a later object with the same start
  // overwrites the entry).
  std::map<std::uint32_t, std::uint32_t> addresses;
  // The placed ranges, sorted and joined where they overlap or touch.
  AddressRanges used;
};

// Places each object (size end - start, 0 when inverted) at an 8-byte aligned
// address. Throws RuntimeError "no tile-memory gap can hold a {}-byte {}
// object on tile {}: {} free bytes, {}-byte largest gap".
PackedObjects pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressRange> objects,
                                   AddressRanges gaps, std::string_view label);

// Places objects of the given sizes at `alignment` (a power of two), each
// taking its size rounded up to the alignment; one range per object in input
// order. Throws RuntimeError "invalid {} placement request" for a bad
// alignment or a zero size, or the no-gap error above.
AddressRanges pack_sized_objects_in_gaps(std::uint16_t tile, std::span<const std::uint32_t> sizes,
                                         AddressRanges gaps, std::uint32_t alignment, std::string_view label);

}  // namespace ipu_runtime

// AddressRange and the packager's normal form of a range list. Every place of
// the packager that collects occupied, reserved, forbidden or moved tile SRAM
// ranges keeps them as half-open 32-bit ranges and normalises lists with
// merge_address_ranges.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace ipu_runtime {

// start..end, half-open; empty when start >= end. Ordered by start, then end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  constexpr bool empty() const noexcept { return start >= end; }
  // end - start, or 0 for an empty range.
  constexpr std::uint32_t size() const noexcept { return empty() ? 0 : end - start; }
  constexpr bool overlaps(const AddressRange& other) const noexcept {
    return start < other.end && other.start < end;
  }

  friend constexpr auto operator<=>(const AddressRange&, const AddressRange&) = default;
  friend constexpr bool operator==(const AddressRange&, const AddressRange&) = default;
};

using AddressRanges = std::vector<AddressRange>;

// Sorted by start then end, empty ranges dropped, overlapping or touching
// ranges joined.
AddressRanges merge_address_ranges(AddressRanges ranges);

}  // namespace ipu_runtime

// Byte overlap of an allocation with a region list: the regions are merged into
// sorted disjoint intervals once, and an allocation counts only the bytes of
// [address, address + bytes) (end saturating at 0xFFFFFFFF) inside them. Also
// the signed slack arithmetic the resident measurements share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::memory_detail {

using Interval = SramInterval;

// The regions' (start, end) pairs, sorted and merged (touching ones included).
std::vector<Interval> merged_regions(std::span<const SramRegion> regions);

// Total size of merged intervals.
std::uint64_t merged_size(std::span<const Interval> merged) noexcept;

// Bytes of the allocation inside the merged intervals.
std::uint64_t overlap_bytes(std::span<const Interval> merged, std::uint32_t address,
                            std::uint32_t bytes) noexcept;

// capacity - used as a signed 64-bit value, when representable.
std::optional<std::int64_t> signed_difference(std::uint64_t capacity, std::uint64_t used) noexcept;

}  // namespace ipu_compiler::memory_detail

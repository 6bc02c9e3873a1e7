/*
 * Region arithmetic: regions are normalised through normalize_occupied_intervals, sizes and
 * clipped overlaps are summed in 64 bits, and slack is formed in 128 bits before narrowing to i64.
 */
#include "memory/region_overlap.hpp"

#include <algorithm>
#include <limits>

#include "ipu_compiler/core/free_regions.hpp"

namespace ipu_compiler::memory_detail {

std::vector<Interval> merged_regions(std::span<const SramRegion> regions) {
  OccupiedIntervals out;
  out.reserve(regions.size());
  for (const auto& region : regions) out.push_back(SramInterval{region.start, region.end});
  normalize_occupied_intervals(out);
  return out;
}

std::uint64_t merged_size(std::span<const Interval> merged) noexcept {
  std::uint64_t total = 0;
  for (const auto& interval : merged) {
    if (interval.end > interval.start) total += interval.end - interval.start;
  }
  return total;
}

std::uint64_t overlap_bytes(std::span<const Interval> merged, std::uint32_t address,
                            std::uint32_t bytes) noexcept {
  // With address 0xFFFFFF00 and 0x200 bytes, end saturates at 0xFFFFFFFF, so only 0xFF bytes can
  // be counted.
  const std::uint32_t end = bytes > UINT32_MAX - address ? UINT32_MAX : address + bytes;
  std::uint64_t total = 0;
  for (const auto& interval : merged) {
    const std::uint32_t lo = std::max(address, interval.start);
    const std::uint32_t hi = std::min(end, interval.end);
    if (hi > lo) total += hi - lo;
  }
  return total;
}

// Any difference of two uint64 values fits in __int128. capacity 0 with used 2^63 + 1 falls below
// the i64 minimum and gives nullopt.
std::optional<std::int64_t> signed_difference(std::uint64_t capacity, std::uint64_t used) noexcept {
  const __int128 value = static_cast<__int128>(capacity) - static_cast<__int128>(used);
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace ipu_compiler::memory_detail

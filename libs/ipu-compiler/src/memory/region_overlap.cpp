#include "memory/region_overlap.hpp"

#include <algorithm>
#include <limits>

namespace ipu_compiler::memory_detail {

std::vector<Interval> merged_regions(std::span<const SramRegion> regions) {
  std::vector<Interval> out;
  out.reserve(regions.size());
  for (const auto& region : regions) out.emplace_back(region.start, region.end);
  normalize_occupied_intervals(out);
  return out;
}

std::uint64_t merged_size(std::span<const Interval> merged) noexcept {
  std::uint64_t total = 0;
  for (const auto& [start, end] : merged) {
    if (end > start) total += end - start;
  }
  return total;
}

std::uint64_t overlap_bytes(std::span<const Interval> merged, std::uint32_t address, std::uint32_t bytes) noexcept {
  const std::uint32_t end = bytes > UINT32_MAX - address ? UINT32_MAX : address + bytes;
  std::uint64_t total = 0;
  for (const auto& [s, e] : merged) {
    const std::uint32_t lo = std::max(address, s);
    const std::uint32_t hi = std::min(end, e);
    if (hi > lo) total += hi - lo;
  }
  return total;
}

std::optional<std::int64_t> signed_difference(std::uint64_t capacity, std::uint64_t used) noexcept {
  const __int128 value = static_cast<__int128>(capacity) - static_cast<__int128>(used);
  if (value < std::numeric_limits<std::int64_t>::min() || value > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace ipu_compiler::memory_detail

// Per-tile measurements under a memory policy: permanent resident bytes,
// transient peaks and the resident slack of a repeated layer.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "memory/region_overlap.hpp"
#include "memory/schedule_access.hpp"

namespace ipu_compiler {

// The range [first, last) is half-open: first == last gives all zeros. Only permanent allocations
// count, and each per-tile sum is overflow-checked.
std::vector<std::uint64_t> MemoryPolicy::permanent_bytes_by_tile(const Schedule& schedule, std::size_t first,
                                                                 std::size_t last) const {
  const std::size_t count = memory_detail::allocation_count_of(schedule);
  if (first > last || last > count) {
    fail_memory("invalid permanent-allocation range {}..{} for {} allocations", first, last, count);
  }
  const auto regions = memory_detail::merged_regions(resident_regions);
  const std::uint16_t tiles = memory_detail::tile_count_of(schedule);
  std::vector<std::uint64_t> out(tiles, 0);
  for (std::size_t i = first; i < last; ++i) {
    const AllocationRecord& a = schedule.allocations[i];
    if (!memory_detail::is_permanent(a)) continue;
    memory_detail::require_tile_in_schedule(a.tile, tiles);
    auto sum =
        ipu_common::checked_add(out[a.tile], memory_detail::overlap_bytes(regions, a.address, a.bytes));
    if (!sum) fail_memory("permanent per-tile byte count overflow");
    out[a.tile] = *sum;
  }
  return out;
}

std::vector<std::uint64_t> MemoryPolicy::transient_peak_bytes_by_tile(const Schedule& schedule,
                                                                      std::size_t from_phase,
                                                                      std::size_t until_phase) const {
  const std::size_t phases = memory_detail::phase_count_of(schedule);
  // The phase window [from_phase, until_phase) must be non-empty and lie within the schedule.
  if (from_phase >= until_phase || until_phase > phases) {
    fail_memory("invalid transient-profile phase range {}..{} for {} phases", from_phase, until_phase,
                phases);
  }
  const auto regions = memory_detail::merged_regions(transient_regions);
  const std::uint16_t tiles = memory_detail::tile_count_of(schedule);
  // Per tile, the changes of held bytes at phase offsets from `from_phase`: a
  // sparse form of a difference array over the window.
  struct Change {
    std::uint64_t offset;
    std::int64_t delta;
  };
  std::vector<std::vector<Change>> changes(tiles);
  memory_detail::for_each_allocation(schedule, [&](std::size_t, const AllocationRecord& a) {
    // Only home allocations that are not permanent contribute. Their live span is clipped to the
    // window.
    if (!a.kind.is_home() || memory_detail::is_permanent(a)) return;
    const std::uint64_t start = std::max<std::uint64_t>(a.live_from, from_phase);
    const std::uint64_t end = std::min<std::uint64_t>(a.live_until, until_phase);
    if (start >= end) return;
    const std::uint64_t overlap = memory_detail::overlap_bytes(regions, a.address, a.bytes);
    if (overlap == 0) return;
    // An overlap must fit in int64_t so that its negated delta is representable.
    if (overlap > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail_memory("transient-profile byte count exceeds i64");
    }
    // The tile check comes after the window and overlap filters, so an allocation dropped there is
    // never checked.
    memory_detail::require_tile_in_schedule(a.tile, tiles);
    const auto bytes = static_cast<std::int64_t>(overlap);
    // Offsets are relative to from_phase, and the end change falls at the clipped, exclusive end.
    changes[a.tile].push_back({start - from_phase, bytes});
    changes[a.tile].push_back({end - from_phase, -bytes});
  });
  std::vector<std::uint64_t> out(tiles, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    auto& list = changes[t];
    // Only the offset order matters: every change at one offset is applied before the sum is read.
    std::sort(list.begin(), list.end(), [](const Change& x, const Change& y) { return x.offset < y.offset; });
    std::int64_t held = 0;
    std::int64_t peak = 0;
    // A 10-byte allocation live over [0, 2) and another over [2, 4) meet at offset 2 as -10 and
    // +10. held stays 10, so the peak is 10, not 20.
    for (std::size_t k = 0; k < list.size();) {
      // Apply every change at one offset before reading the running sum.
      const std::uint64_t offset = list[k].offset;
      for (; k < list.size() && list[k].offset == offset; ++k) held += list[k].delta;
      // peak starts at 0, so a tile with no changes reports 0.
      peak = std::max(peak, held);
    }
    out[t] = static_cast<std::uint64_t>(peak);
  }
  return out;
}

// headroom seeds each tile's used bytes. Allocations before first_repeated_allocation count once
// and later ones n times. Capacity 1000, headroom 100, 200 before and 150 per instance with n = 3
// give used 750 and slack 250.
std::vector<std::int64_t> MemoryPolicy::repeated_resident_slack_by_tile(
    const Schedule& schedule, std::size_t first_repeated_allocation, std::size_t instances,
    const std::vector<std::uint64_t>& headroom) const {
  const std::uint16_t tiles = memory_detail::tile_count_of(schedule);
  if (instances == 0 || first_repeated_allocation > memory_detail::allocation_count_of(schedule) ||
      headroom.size() != tiles) {
    fail_memory("invalid repeated resident-capacity query");
  }
  const auto regions = memory_detail::merged_regions(resident_regions);
  const std::uint64_t capacity = memory_detail::merged_size(regions);
  std::vector<std::uint64_t> used = headroom;
  memory_detail::for_each_allocation(schedule, [&](std::size_t index, const AllocationRecord& a) {
    if (!memory_detail::is_permanent(a)) return;
    memory_detail::require_tile_in_schedule(a.tile, tiles);
    const std::uint64_t factor = index < first_repeated_allocation ? 1 : instances;
    auto bytes = ipu_common::checked_mul(memory_detail::overlap_bytes(regions, a.address, a.bytes), factor);
    if (!bytes) fail_memory("repeated resident-capacity byte count overflow");
    auto sum = ipu_common::checked_add(used[a.tile], *bytes);
    if (!sum) fail_memory("repeated resident-capacity aggregate overflow");
    used[a.tile] = *sum;
  });
  std::vector<std::int64_t> slack(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    auto value = memory_detail::signed_difference(capacity, used[t]);
    if (!value) fail_memory("repeated resident-capacity slack exceeds i64");
    slack[t] = *value;
  }
  return slack;
}

}  // namespace ipu_compiler

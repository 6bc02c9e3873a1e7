// SRAM arena helpers shared by the row-wise planners that place new tensors on
// the least occupied tile: the arena checks, the window the arenas span, the
// occupied bytes of a tile inside them and a trial allocation on a copy of a
// tile's occupied intervals.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::rowwise::detail {

// At least one arena, each starting at a multiple of 8 below its end.
inline bool arenas_aligned(std::span<const SramRegion> arenas) {
  return !arenas.empty() && std::ranges::all_of(arenas, [](const SramRegion& arena) {
    return arena.start % 8 == 0 && arena.start < arena.end;
  });
}

// [lowest start, highest end) of the arenas.
inline std::pair<std::uint32_t, std::uint32_t> arena_window(std::span<const SramRegion> arenas) {
  std::uint32_t start = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t end = 0;
  for (const SramRegion& arena : arenas) {
    start = std::min(start, arena.start);
    end = std::max(end, arena.end);
  }
  return {start, end};
}

// Occupied bytes of a tile inside the arenas (an address inside two arenas
// counts twice).
inline std::uint64_t occupied_arena_bytes(const OccupiedIntervals& intervals,
                                          std::span<const SramRegion> arenas) {
  std::uint64_t total = 0;
  for (const SramInterval& interval : intervals) {
    for (const SramRegion& arena : arenas) {
      const std::uint32_t lo = std::max(interval.start, arena.start);
      const std::uint32_t hi = std::min(interval.end, arena.end);
      if (lo < hi) total += hi - lo;
    }
  }
  return total;
}

// One allocation of `bytes` (alignment 8) on the tile's intervals or on a copy
// of them.
struct TrialAllocation {
  OccupiedIntervals intervals;  // after the allocation
  std::uint32_t address = 0;
};

inline std::optional<TrialAllocation> try_allocate_copy(const OccupiedIntervals& intervals,
                                                        std::uint32_t bytes,
                                                        std::span<const SramRegion> arenas) {
  TrialAllocation trial{intervals, 0};
  try {
    trial.address = allocate_from_occupied_arenas(trial.intervals, bytes, arenas, 8);
  } catch (const CompileError&) {
    return std::nullopt;
  }
  return trial;
}

// The tile below `tile_count` that `eligible` admits, on which `bytes` fit and
// whose occupied arena bytes afterwards are least (ties to the lower tile).
template <typename Eligible>
std::optional<std::pair<std::uint16_t, TrialAllocation>> least_occupied_tile(
    std::span<const OccupiedIntervals> working, std::uint32_t bytes, std::span<const SramRegion> arenas,
    Eligible&& eligible) {
  std::optional<std::pair<std::uint16_t, TrialAllocation>> best;
  std::uint64_t best_score = 0;
  for (std::size_t tile = 0; tile < working.size(); ++tile) {
    const auto tile16 = static_cast<std::uint16_t>(tile);
    if (!eligible(tile16)) continue;
    std::optional<TrialAllocation> trial = try_allocate_copy(working[tile], bytes, arenas);
    if (!trial) continue;
    const std::uint64_t score = occupied_arena_bytes(trial->intervals, arenas);
    if (!best || score < best_score) {
      best_score = score;
      best.emplace(tile16, std::move(*trial));
    }
  }
  return best;
}

}  // namespace ipu_compiler::rowwise::detail

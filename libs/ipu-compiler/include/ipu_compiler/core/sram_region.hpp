// SRAM address intervals and arenas: SramInterval (a half-open occupied
// range), SramRegion (an arena of a memory policy's region lists: start,
// exclusive end, direction) and SramArena (one arena with its alignment).
// Used by the allocation store's interval queries, the free-region search, the
// memory policy and the planners.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace ipu_compiler {

// [start, end) of one tile's SRAM.
struct SramInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend constexpr bool operator==(const SramInterval&, const SramInterval&) = default;
  friend constexpr auto operator<=>(const SramInterval&, const SramInterval&) = default;
};

// One tile's occupied intervals; normalised = sorted by start, with no two
// intervals overlapping or touching.
using OccupiedIntervals = std::vector<SramInterval>;

struct SramRegion {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  bool top_down = false;  // true: highest fitting address; false: lowest

  friend constexpr bool operator==(const SramRegion&, const SramRegion&) = default;
};

struct SramArena {
  std::uint32_t start = 0;
  std::uint32_t end = 0;        // exclusive
  std::uint32_t alignment = 1;  // a power of two
  bool top_down = false;

  friend constexpr bool operator==(const SramArena&, const SramArena&) = default;
};

}  // namespace ipu_compiler

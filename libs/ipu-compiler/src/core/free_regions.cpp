// Free-region search: gap walks over one tile's occupied intervals inside an
// arena, top-down (highest aligned fit) or bottom-up (lowest aligned fit).
#include "ipu_compiler/core/free_regions.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "interval_ops.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {
namespace {

// Clearing the low bits is correct only for power-of-two alignments. For example,
// align_down(0x1234, 0x10) gives 0x1230.
constexpr std::uint32_t align_down(std::uint32_t a, std::uint32_t alignment) { return a & ~(alignment - 1); }

// Smallest multiple of the alignment not below a; nullopt when that exceeds
// 32 bits.
constexpr std::optional<std::uint32_t> align_up(std::uint32_t a, std::uint32_t alignment) {
  // The math is done in 64 bits so that rounding near the 32-bit top cannot wrap. For example, a =
  // 13 with alignment 8 gives 16.
  const std::uint64_t up = (std::uint64_t{a} + alignment - 1) / alignment * alignment;
  if (up > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(up);
}

// h + n <= limit without overflow.
constexpr bool fits_below(std::uint32_t h, std::uint32_t n, std::uint32_t limit) {
  // Widening to 64 bits keeps h + n from wrapping past 32 bits.
  return std::uint64_t{h} + n <= limit;
}

[[noreturn]] void fatal_zero_alignment() { ipu_common::fatal("SRAM arena search with alignment 0"); }

bool is_power_of_two(std::uint32_t a) { return a != 0 && (a & (a - 1)) == 0; }

// partition_point needs the list sorted by start. Normalising after the insert merges the new
// block with any neighbour it touches.
void insert_sorted(OccupiedIntervals& intervals, std::uint32_t address, std::uint32_t bytes) {
  auto at = std::partition_point(intervals.begin(), intervals.end(),
                                 [&](const SramInterval& i) { return i.start < address; });
  intervals.insert(at, SramInterval{address, address + bytes});
  normalize_occupied_intervals(intervals);
}

}  // namespace

// The list is sorted only when it is out of order, then overlapping or touching intervals are
// merged. The searches then see ascending, disjoint intervals.
void normalize_occupied_intervals(OccupiedIntervals& intervals) {
  detail::sort_intervals_if_needed(intervals);
  detail::merge_sorted_intervals(intervals);
}

// Expects intervals in the form normalize_occupied_intervals leaves them. Each interval is clipped
// to [start, end), and intervals entirely outside the arena are skipped.
std::optional<std::uint32_t> find_unoccupied_address(std::span<const SramInterval> intervals, std::uint32_t n,
                                                     const SramArena& arena) {
  const std::uint32_t s = arena.start;
  const std::uint32_t e = arena.end;
  const std::uint32_t alignment = arena.alignment;
  if (alignment == 0) fatal_zero_alignment();  // the caller's arena is invalid
  // Top-down, f is the top of the gap still being considered. Scanning from the highest interval,
  // each gap [hi, f) is tried by aligning f - n down and accepting the result if it stays at or
  // above hi.
  if (arena.top_down) {
    std::uint32_t f = e;
    for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
      const std::uint32_t lo = std::max(it->start, s);
      const std::uint32_t hi = std::min(it->end, e);
      if (lo >= hi) continue;
      // The f >= n test guards the unsigned f - n. For example, with arena 0..0x100, alignment 16,
      // n = 0x20 and one interval [0xE8, 0x100), this gap is skipped and f becomes 0xE8. The final
      // gap then gives align_down(0xC8) = 0xC0.
      if (hi < f && f >= n) {
        const std::uint32_t g = align_down(f - n, alignment);
        if (g >= hi) return g;
      }
      if (lo < f) f = lo;
    }
    // The last gap runs from the arena start up to the lowest occupied address.
    if (f >= n) {
      const std::uint32_t g = align_down(f - n, alignment);
      if (g >= s) return g;
    }
    return std::nullopt;
  }
  // Bottom-up, f is the first address past everything seen so far. Each gap [f, lo) is tried by
  // aligning f up and accepting it if n bytes end at or before lo.
  std::uint32_t f = s;
  for (const SramInterval& interval : intervals) {
    const std::uint32_t lo = std::max(interval.start, s);
    const std::uint32_t hi = std::min(interval.end, e);
    if (lo >= hi) continue;
    if (f < lo) {
      const auto h = align_up(f, alignment);
      if (h && fits_below(*h, n, lo)) return *h;
    }
    // For example, with arena 0..0x100, alignment 16, n = 0x10 and one interval [0, 0x18), f moves
    // to 0x18. The tail gap then gives align_up(0x18) = 0x20.
    f = std::max(f, hi);
  }
  const auto h = align_up(f, alignment);
  if (h && fits_below(*h, n, e)) return *h;
  return std::nullopt;
}

// On success the new block is added to intervals, so later calls on the same list avoid it. When
// nothing fits, a Memory failure is raised through fail_memory.
std::uint32_t allocate_from_occupied(OccupiedIntervals& intervals, std::uint32_t n, const SramArena& arena) {
  normalize_occupied_intervals(intervals);
  const auto address = find_unoccupied_address(intervals, n, arena);
  if (!address) fail_memory("no {}-byte region in SRAM arena", n);
  insert_sorted(intervals, *address, n);
  return *address;
}

std::uint32_t allocate_from_occupied_arenas(OccupiedIntervals& intervals, std::uint32_t n,
                                            std::span<const SramRegion> arenas, std::uint32_t alignment) {
  // The whole request is rejected when the size is zero, there are no arenas, the alignment is not
  // a power of two, or any arena is empty or inverted.
  const bool invalid =
      n == 0 || arenas.empty() || !is_power_of_two(alignment) ||
      std::any_of(arenas.begin(), arenas.end(), [](const SramRegion& r) { return r.start >= r.end; });
  if (invalid) throw CompileError::memory("invalid SRAM arena allocation");
  normalize_occupied_intervals(intervals);
  // Arenas are tried in the given order, each with its own direction, and the first one that fits
  // wins.
  for (const SramRegion& region : arenas) {
    const SramArena arena{region.start, region.end, alignment, region.top_down};
    if (const auto address = find_unoccupied_address(intervals, n, arena)) {
      insert_sorted(intervals, *address, n);
      return *address;
    }
  }
  fail_memory("no arena can hold a {}-byte SRAM allocation", n);
}

// Collects this tile's records for which meets(from, until) holds, clipped to the arena. It then
// derives the free gaps and returns the highest (top-down) or lowest (bottom-up) aligned fit.
std::uint32_t find_free_region(std::span<const AllocationRecord> records, std::uint16_t tile, std::uint32_t n,
                               std::uint64_t from, std::uint64_t until, const SramArena& arena) {
  const std::uint32_t s = arena.start;
  const std::uint32_t e = arena.end;
  // The e - s < n test rejects a size that could not fit even in an empty arena.
  if (n == 0 || from >= until || !is_power_of_two(arena.alignment) || s >= e || e - s < n) {
    throw CompileError::memory("invalid allocation constraint");
  }
  OccupiedIntervals occupied;
  for (const AllocationRecord& record : records) {
    if (record.tile != tile || !record.meets(from, until)) continue;
    const std::uint32_t lo = std::max(record.address, s);
    const std::uint32_t hi = std::min(record.end(), e);
    if (lo < hi) occupied.push_back({lo, hi});
  }
  // Sorting is unconditional here because the collected intervals follow record order.
  detail::sort_intervals(occupied);
  detail::merge_sorted_intervals(occupied);

  OccupiedIntervals gaps;
  // g is the end of the covered prefix. Each stretch before the next interval's start becomes a
  // gap, and so does the tail up to e.
  std::uint32_t g = s;
  for (const SramInterval& interval : occupied) {
    if (g < interval.start) gaps.push_back({g, interval.start});
    g = std::max(g, interval.end);
  }
  if (g < e) gaps.push_back({g, e});

  if (arena.top_down) {
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      // The it->end >= n test guards the subtraction, and the aligned address must not fall below
      // the gap's start.
      if (it->end >= n) {
        const std::uint32_t a = align_down(it->end - n, arena.alignment);
        if (a >= it->start) return a;
      }
    }
  } else {
    for (const SramInterval& gap : gaps) {
      const auto h = align_up(gap.start, arena.alignment);
      if (h && fits_below(*h, n, gap.end)) return *h;
    }
  }

  // Failure detail: live bytes are the span minus the gap total. For example, arena 0x1000..0x2000
  // with gaps of 0x200 and 0x300 reports 0xB00 live bytes and a 0x300-byte largest gap.
  std::uint64_t gap_total = 0;
  std::uint32_t largest = 0;
  for (const SramInterval& gap : gaps) {
    gap_total += gap.end - gap.start;
    largest = std::max(largest, gap.end - gap.start);
  }
  const std::uint64_t span = e - s;
  const std::uint64_t live = gaps.empty() ? span : (gap_total > span ? 0 : span - gap_total);
  fail_memory(
      "no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte "
      "largest gap",
      n, tile, s, e, live, largest);
}

}  // namespace ipu_compiler

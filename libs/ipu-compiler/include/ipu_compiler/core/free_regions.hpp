// Free-region search and arena allocation: carves new SRAM allocations out of
// the gaps of one tile's occupied-interval list, searching arenas top-down or
// bottom-up. The planners and the memory policy call these once per tensor and
// tile with the list they keep up to date; find_free_region places a single
// allocation straight from a record list (used by the run program).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler {

// Sorts (only when some start decreases) and merges overlapping or touching
// intervals in place.
void normalize_occupied_intervals(OccupiedIntervals& intervals);

// Highest (top-down) or lowest (bottom-up) aligned address at which `bytes`
// fit in a gap of `arena`, over a normalised list. The list is not changed.
// The arena must be valid (power-of-two alignment, start < end); an
// alignment of 0 stops the run.
std::optional<std::uint32_t> find_unoccupied_address(std::span<const SramInterval> intervals,
                                                     std::uint32_t bytes, const SramArena& arena);

// Normalises the list, finds an address, inserts [address, address + bytes)
// and returns the address. Throws CompileError (Memory) "no {n}-byte region in
// SRAM arena" when nothing fits (the list is then left normalised).
std::uint32_t allocate_from_occupied(OccupiedIntervals& intervals, std::uint32_t bytes,
                                     const SramArena& arena);

// Tries the arenas in order with the given alignment; the first that fits
// wins. Throws CompileError (Memory) "invalid SRAM arena allocation" for a
// zero size, no arenas, a non-power-of-two alignment or an empty arena, and
// "no arena can hold a {n}-byte SRAM allocation" when none fits.
std::uint32_t allocate_from_occupied_arenas(OccupiedIntervals& intervals, std::uint32_t bytes,
                                            std::span<const SramRegion> arenas, std::uint32_t alignment);

// Address for `bytes` on `tile` in `arena`, avoiding every record of that tile
// live in phases [from, until). The records are not changed. Throws
// CompileError (Memory) "invalid allocation constraint" or "no {n}-byte region
// for tile ..." with the live bytes and the largest gap.
std::uint32_t find_free_region(std::span<const AllocationRecord> records, std::uint16_t tile,
                               std::uint32_t bytes, std::uint64_t from, std::uint64_t until,
                               const SramArena& arena);

}  // namespace ipu_compiler

/*
 * Searches for a row-shard size whose shards fit in free arena memory. It starts from the occupied
 * intervals of each tile in the current schedule and tries shard counts from fewest upward. For
 * each count it places every shard greedily on the unused tile left least occupied, working on
 * copies so a failed attempt commits nothing. The first count that fits sets the rows per shard;
 * in colocated mode it also sets the tile of each shard.
 */
#include "ipu_compiler/rowwise/row_shard_search.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "rowwise/arena_occupancy.hpp"

namespace ipu_compiler::rowwise {
namespace {

using TileIntervals = std::vector<OccupiedIntervals>;
using detail::occupied_arena_bytes;

// `allocations` allocations of `bytes` on a copy of the tile's intervals; the
// post-allocation list, or nothing when one of them does not fit.
std::optional<OccupiedIntervals> try_allocate(const OccupiedIntervals& intervals, std::uint32_t bytes,
                                              std::size_t allocations, std::span<const SramRegion> arenas) {
  // Allocations go into a copy so a partial failure is simply discarded. A CompileError from the
  // allocator counts as "does not fit".
  OccupiedIntervals trial = intervals;
  try {
    for (std::size_t k = 0; k < allocations; ++k) {
      allocate_from_occupied_arenas(trial, bytes, arenas, 8);
    }
  } catch (const CompileError&) {
    return std::nullopt;
  }
  return trial;
}

// Places one shard (`allocations` times on one tile) on the feasible tile not
// in `used` with the least occupied arena bytes afterwards, ties to the lower
// tile. Updates the working intervals and `used`; the tile, or nothing.
std::optional<std::uint16_t> place_shard(TileIntervals& working, absl::flat_hash_set<std::uint16_t>& used,
                                         std::uint32_t bytes, std::size_t allocations,
                                         std::span<const SramRegion> arenas) {
  std::optional<std::uint16_t> best_tile;
  std::uint64_t best_score = 0;
  OccupiedIntervals best_intervals;
  for (std::size_t tile = 0; tile < working.size(); ++tile) {
    const auto tile16 = static_cast<std::uint16_t>(tile);
    if (used.contains(tile16)) continue;
    std::optional<OccupiedIntervals> after = try_allocate(working[tile], bytes, allocations, arenas);
    if (!after) continue;
    const std::uint64_t score = occupied_arena_bytes(*after, arenas);
    // Tiles are scanned in ascending order and only a strictly lower score replaces the best, so
    // ties stay with the lower tile.
    if (!best_tile || score < best_score) {
      best_tile = tile16;
      best_score = score;
      best_intervals = std::move(*after);
    }
  }
  if (best_tile) {
    // Only the winner's trial intervals are committed to working, so later shards see this shard's
    // bytes.
    working[*best_tile] = std::move(best_intervals);
    used.insert(*best_tile);
  }
  return best_tile;
}

// One attempt with `shards` balanced shards on its own copy of the intervals.
// The shard tiles in shard order (colocated: the tile of each shard; plain:
// the tiles of the last copy, unused), or nothing when a shard does not fit.
std::optional<std::vector<std::uint16_t>> attempt(TileIntervals working, std::uint16_t rows,
                                                  std::uint16_t columns, std::uint32_t shards,
                                                  std::size_t copies, std::span<const SramRegion> arenas,
                                                  bool colocated) {
  std::vector<std::uint32_t> shard_bytes(shards);
  for (std::uint32_t i = 0; i < shards; ++i) {
    const std::uint64_t shard_rows = rows / shards + (i < rows % shards ? 1 : 0);
    const std::uint64_t elements = shard_rows * columns;
    // Elements stay below 2^31 so the byte count, twice that, fits in 32 bits. For example, 729
    // rows in 46 shards give the first 39 shards 16 rows, and at 1152 columns a 16-row shard is
    // 36864 bytes.
    if (elements >= (std::uint64_t{1} << 31)) return std::nullopt;
    shard_bytes[i] = static_cast<std::uint32_t>(elements * 2);
  }

  // Colocated mode puts all copies of a shard on one tile in a single pass. Plain mode runs one
  // pass per copy, each placing every shard on distinct tiles. Because used is cleared between
  // passes, later passes may reuse earlier tiles, while allocations keep accumulating in working.
  const std::size_t passes = colocated ? 1 : copies;
  const std::size_t allocations_per_shard = colocated ? copies : 1;
  std::vector<std::uint16_t> tiles;
  absl::flat_hash_set<std::uint16_t> used;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    used.clear();
    tiles.clear();
    for (std::uint32_t i = 0; i < shards; ++i) {
      const std::optional<std::uint16_t> tile =
          place_shard(working, used, shard_bytes[i], allocations_per_shard, arenas);
      if (!tile) return std::nullopt;
      tiles.push_back(*tile);
    }
  }
  return tiles;
}

}  // namespace

std::optional<RowShardLayout> choose_row_shard_rows_for_copies_impl(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas, bool colocated) {
  if (rows == 0 || columns == 0 || max_rows_per_shard == 0 || copies == 0 || arenas.empty()) {
    return std::nullopt;
  }
  std::uint32_t window_start = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t window_end = 0;
  for (const SramRegion& arena : arenas) {
    window_start = std::min(window_start, arena.start);
    window_end = std::max(window_end, arena.end);
  }
  const std::uint16_t tile_count = schedule.tile_count;
  // Occupancy is read from one past the current phase count onward. It is limited to the span from
  // the lowest arena start to the highest arena end.
  const std::uint64_t from = static_cast<std::uint64_t>(schedule.phases.size()) + 1;
  const TileIntervals occupied =
      schedule.allocations.occupied_intervals_by_tile(tile_count, from, kOpenEnd, window_start, window_end);

  std::uint32_t last_shards = 0;
  // Walking r down from the largest allowed shard keeps shard counts non-decreasing. So the first
  // fit uses the fewest shards and the break is final. Values of r that give an already tried
  // count are skipped.
  for (std::uint32_t r = std::min(rows, max_rows_per_shard); r >= 1; --r) {
    const std::uint32_t shards = (rows + r - 1) / r;
    if (shards > tile_count) break;  // shard counts only grow from here
    if (shards == last_shards) continue;
    last_shards = shards;
    // rows_per_shard is the balanced maximum and can fall below r. For 729 rows, r = 16 gives 46
    // shards of at most ceil(729 / 46) = 16 rows, and r = 15 gives 49 shards of ceil(729 / 49) =
    // 15.
    const auto rows_per_shard = static_cast<std::uint16_t>((rows + shards - 1) / shards);
    std::optional<std::vector<std::uint16_t>> tiles =
        attempt(occupied, rows, columns, shards, copies, arenas, colocated);
    ipu_common::log::trace("ipu_compiler", "row-shard placement attempt",
                           {{"shards", shards},
                            {"rows_per_shard", rows_per_shard},
                            {"copies", copies},
                            {"colocated", colocated},
                            {"placed", tiles.has_value()}});
    if (tiles) {
      RowShardLayout layout{rows_per_shard, {}};
      // The plain layout returns no tiles; only the colocated layout records a tile for each
      // shard.
      if (colocated) layout.tiles = std::move(*tiles);
      return layout;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas) {
  std::optional<RowShardLayout> layout = choose_row_shard_rows_for_copies_impl(
      schedule, rows, columns, max_rows_per_shard, copies, arenas, false);
  if (!layout) return std::nullopt;
  return layout->rows_per_shard;
}

std::optional<RowShardLayout> choose_colocated_row_shard_layout_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas) {
  return choose_row_shard_rows_for_copies_impl(schedule, rows, columns, max_rows_per_shard, copies, arenas,
                                               true);
}

}  // namespace ipu_compiler::rowwise

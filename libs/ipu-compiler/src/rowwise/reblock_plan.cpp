/*
 * Plans the destination shards of a row reblocking. plan_destinations finds the total row count
 * from the sources and splits it into balanced shards. It picks a distinct tile for each shard,
 * the requested one when a layout is given, pushes the shard's home and cuts the sources into the
 * row fragments that shard receives. SourcesByRow indexes the sources by first row, so each
 * shard's fragments come from a binary search rather than a scan of all sources. Each plan's
 * fragments must cover the shard's rows times columns exactly, or the call fails.
 */
#include "rowwise/reblock_plan.hpp"

#include <algorithm>
#include <string>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "rowwise/arena_occupancy.hpp"

namespace ipu_compiler::rowwise::detail {
namespace {

// Sources ordered by first row, for finding those that meet a row range
// without scanning every source for every shard.
class SourcesByRow {
 public:
  explicit SourcesByRow(std::span<const ReblockSource> sources) : sources_(sources) {
    order_.resize(sources.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::ranges::sort(order_, {}, [&](std::size_t i) { return sources[i].row_start; });
    for (const ReblockSource& source : sources) tallest_ = std::max(tallest_, source.rows);
  }

  // Indices, in list order, of the sources whose rows meet [start, end).
  std::vector<std::size_t> meeting(std::uint32_t start, std::uint32_t end) const {
    // A source meeting start has row_start + rows > start with rows at most tallest_, so it cannot
    // begin before start - tallest_; with tallest_ 64 and start 100 the search begins at row 36.
    const std::uint32_t lowest_start = start > tallest_ ? start - tallest_ : 0;
    auto it = std::ranges::lower_bound(order_, lowest_start, {},
                                       [&](std::size_t i) { return std::uint32_t{sources_[i].row_start}; });
    std::vector<std::size_t> out;
    // Row order lets the scan stop at the first source starting at or past end.
    for (; it != order_.end() && sources_[*it].row_start < end; ++it) {
      const ReblockSource& source = sources_[*it];
      // Empty sources and those ending at or before start are skipped.
      if (source.rows > 0 && std::uint32_t{source.row_start} + source.rows > start) {
        out.push_back(*it);
      }
    }
    // Sorting the indices returns them in the caller's list order rather than row order.
    std::ranges::sort(out);
    return out;
  }

 private:
  std::span<const ReblockSource> sources_;
  std::vector<std::size_t> order_;
  std::uint16_t tallest_ = 0;
};

// The fragments the sources give to rows [start, end), in copy order: by
// source column start, then by first global row.
std::vector<ReblockFragment> fragments_for(const SourcesByRow& index, std::span<const ReblockSource> sources,
                                           std::uint16_t start, std::uint16_t end) {
  std::vector<ReblockFragment> out;
  for (const std::size_t i : index.meeting(start, end)) {
    const ReblockSource& source = sources[i];
    // A source on rows 40..104 meeting shard rows [64, 128) gives source_row_offset 24,
    // destination_row_offset 0 and 40 copy rows.
    const std::uint16_t first = std::max(start, source.row_start);
    const auto last = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(end, std::uint32_t{source.row_start} + source.rows));
    out.push_back({&source, static_cast<std::uint16_t>(first - source.row_start),
                   static_cast<std::uint16_t>(first - start), static_cast<std::uint16_t>(last - first)});
  }
  // Stable, so fragments with equal keys keep list order.
  std::ranges::stable_sort(out, [](const ReblockFragment& a, const ReblockFragment& b) {
    const auto key = [](const ReblockFragment& f) {
      return std::pair{f.source->column_start, std::uint32_t{f.source->row_start} + f.source_row_offset};
    };
    return key(a) < key(b);
  });
  return out;
}

std::uint16_t total_rows(std::span<const ReblockSource> sources) {
  std::uint32_t total = 0;
  for (const ReblockSource& source : sources) {
    // The total is the highest end row, not a sum, so overlapping sources do not add up and shards
    // are cut from row 0.
    total = std::max(total, std::uint32_t{source.row_start} + source.rows);
  }
  if (total > 0xFFFF) fail_graph("row-shard row overflow");
  return static_cast<std::uint16_t>(total);
}

}  // namespace

std::vector<DestinationPlan> plan_destinations(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas,
    std::optional<std::span<const RowShardPlacement>> requested_layout, std::uint64_t& next_id) {
  const std::uint16_t rows = total_rows(sources);
  // shards = ceil(rows / rows_per_shard).
  const auto shards = static_cast<std::uint32_t>(ipu_common::ceil_div(rows, rows_per_shard));
  if (requested_layout && requested_layout->size() != shards) {
    fail_graph("requested A16 row-shard layout has the wrong shard count");
  }
  // Homes are live from the phase after next, and occupancy is read from there on.
  const std::uint64_t live_from = schedule.phases.size() + 1;
  const auto [window_start, window_end] = arena_window(arenas);
  std::vector<OccupiedIntervals> working = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, live_from, kOpenEnd, window_start, window_end);
  // Keeps two shards off one tile.
  std::vector<bool> used(schedule.tile_count, false);
  const SourcesByRow index(sources);

  std::vector<DestinationPlan> plans;
  plans.reserve(shards);
  std::uint16_t row_start = 0;
  for (std::uint32_t i = 0; i < shards; ++i) {
    // Rows are spread evenly, with the first rows % shards shards one row taller: 10 rows with
    // rows_per_shard 4 give 3 shards of 4, 3 and 3 rows.
    const auto shard_rows = static_cast<std::uint16_t>(rows / shards + (i < rows % shards ? 1 : 0));
    const auto row_end = static_cast<std::uint16_t>(row_start + shard_rows);
    const std::uint32_t bytes = ipu_common::value_or_overflow(
        ipu_common::checked_mul<std::uint32_t>(std::uint32_t{columns} * shard_rows, 2), "row-shard size",
        [](std::string m) { return CompileError::graph(std::move(m)); });
    std::optional<std::uint16_t> requested_tile;
    if (requested_layout) {
      const RowShardPlacement& entry = (*requested_layout)[i];
      // A requested layout must match this split exactly; only its tile is taken from it.
      if (entry.row_start != row_start || entry.rows != shard_rows || entry.columns != columns) {
        fail_graph("requested A16 row-shard layout does not match the reblocked rows");
      }
      requested_tile = entry.tile;
    }
    // With a requested layout the only candidate is its tile, so the call fails if that tile is
    // already used or lacks room.
    auto best = least_occupied_tile(working, bytes, arenas, [&](std::uint16_t tile) {
      return !used[tile] && (!requested_tile || tile == *requested_tile);
    });
    if (!best) {
      fail_memory("no requested tile can hold a {}-byte A16 row shard for rows {}..{}", bytes, row_start,
                  row_end);
    }
    auto& [tile, trial] = *best;
    used[tile] = true;
    // Committing the trial intervals keeps later shards from overlapping on this tile.
    working[tile] = std::move(trial.intervals);
    const TensorId tensor(next_id);
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = tensor,
                                               .tile = tile,
                                               .address = trial.address,
                                               .bytes = bytes,
                                               .live_from = live_from,
                                               .live_until = kOpenEnd});
    DestinationPlan plan{RowShardPlacement{tile, row_start, shard_rows, columns, tensor, trial.address},
                         fragments_for(index, sources, row_start, row_end), 0};
    // Coverage is compared by area: the sum of source columns times copied rows must equal columns
    // times shard rows.
    std::uint64_t covered = 0;
    for (const ReblockFragment& f : plan.fragments) {
      covered += std::uint64_t{f.source->columns} * f.copy_rows;
    }
    if (covered != std::uint64_t{columns} * shard_rows) {
      fail_graph("C16 row shard {}..{} has incomplete source coverage", row_start, row_end);
    }
    plans.push_back(std::move(plan));
    // The id advances only after the home is pushed, once per shard, as the header's contract on
    // next_id states.
    ++next_id;
    row_start = row_end;
  }
  return plans;
}

}  // namespace ipu_compiler::rowwise::detail

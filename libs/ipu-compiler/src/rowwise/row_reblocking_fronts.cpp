// The fronts of row reblocking: they check their request, turn C16 blocks or
// A16 shards into reblock sources and hand them to the core routine.
#include <algorithm>
#include <vector>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/arena_occupancy.hpp"

namespace ipu_compiler::rowwise {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

std::vector<ReblockSource> c16_sources(std::span<const BlockPlacement> blocks) {
  std::vector<ReblockSource> out;
  out.reserve(blocks.size());
  for (const BlockPlacement& b : blocks) {
    // The trailing true marks these sources as C16, which later selects the C16 kernel key for
    // their runs.
    out.push_back({b.tensor, b.address, b.tile, b.row_start, b.rows, b.column_start, b.columns, true});
  }
  return out;
}

// The shard cut into column chunks of whole panels that, at full rows, fit
// one transfer (at least one panel each).
void append_a16_chunks(const RowShardPlacement& shard, std::vector<ReblockSource>& out) {
  const std::uint32_t panel_bytes = std::uint32_t{shard.rows} * 32;
  // A panel is 16 columns of 2-byte elements over all rows. A chunk takes as many panels as one
  // transfer holds, never more than the shard has, and at least one even when a single panel is
  // over the limit.
  const std::uint32_t panels = std::min<std::uint32_t>(
      shard.columns / 16, std::max<std::uint32_t>(tile_memory::kMaxTransferBytes / panel_bytes, 1));
  const std::uint32_t width = 16 * panels;
  // Consider 16 rows with room for four panels per transfer. Then 144 columns give chunks of 64,
  // 64 and 16 columns starting at columns 0, 64 and 128, each at shard.address + first × rows × 2.
  for (std::uint32_t first = 0; first < shard.columns; first += width) {
    out.push_back({shard.tensor, shard.address + first * shard.rows * 2, shard.tile, shard.row_start,
                   shard.rows, static_cast<std::uint16_t>(first),
                   static_cast<std::uint16_t>(std::min<std::uint32_t>(width, shard.columns - first)), false});
  }
}

// Last row (exclusive) of the shards, in 32 bits.
std::uint32_t end_row(std::span<const RowShardPlacement> shards) {
  std::uint32_t end = 0;
  // The sum is computed in 32 bits, so a row_start + rows above 65535 does not wrap.
  for (const RowShardPlacement& s : shards) end = std::max(end, std::uint32_t{s.row_start} + s.rows);
  return end;
}

}  // namespace

std::vector<RowShardPlacement> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas) {
  if (blocks.empty() || columns == 0 || columns % 64 != 0 || rows_per_shard == 0 ||
      !detail::arenas_aligned(arenas)) {
    fail_graph("C16 row reblocking requires 64-column blocks, a row block size, and aligned SRAM");
  }
  const std::vector<ReblockSource> sources = c16_sources(blocks);
  // No layout is requested, so the core routine chooses the destination shards itself.
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, rows_per_shard, arenas,
                                                      std::nullopt);
}

std::vector<RowShardPlacement> append_c16_to_a16_row_shards_reblocked_like_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const RowShardPlacement> layout,
    std::span<const SramRegion> arenas) {
  const auto inconsistent = [] {
    fail_graph("C16 row reblocking destination layout is empty or inconsistent");
  };
  // Emptiness is checked first because front() and max below read at least one shard.
  if (layout.empty()) inconsistent();
  const std::uint16_t columns = layout.front().columns;
  // Layout shards may differ in rows, and the largest sets rows_per_shard. Every shard must share
  // the first shard's column count.
  const std::uint16_t rows_per_shard = std::ranges::max(layout, {}, &RowShardPlacement::rows).rows;
  if (columns == 0 || blocks.empty() || columns % 64 != 0 || rows_per_shard == 0 ||
      !detail::arenas_aligned(arenas) ||
      !std::ranges::all_of(layout, [&](const RowShardPlacement& s) { return s.columns == columns; })) {
    inconsistent();
  }
  const std::vector<ReblockSource> sources = c16_sources(blocks);
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, rows_per_shard, arenas,
                                                      layout);
}

std::vector<RowShardPlacement> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t rows_per_shard,
    std::span<const std::uint16_t> tiles, std::span<const SramRegion> arenas) {
  const std::uint16_t columns = shards.empty() ? 0 : shards.front().columns;
  if (columns == 0 || columns % 16 != 0 || rows_per_shard == 0 || !detail::arenas_aligned(arenas) ||
      !std::ranges::all_of(shards,
                           [&](const RowShardPlacement& s) { return s.rows != 0 && s.columns == columns; })) {
    fail_graph("A16 row reblocking requires consistent panels, row and tile grids, and aligned SRAM");
  }
  const std::uint32_t rows = end_row(shards);
  std::vector<RowShardPlacement> layout;
  if (!tiles.empty()) {
    // One tile is needed per destination shard, and each must lie below the schedule's tile count.
    // For example, 729 rows in 16-row shards need ceil(729 / 16) = 46 tiles.
    if (tiles.size() != ipu_common::ceil_div(rows, rows_per_shard) ||
        !std::ranges::all_of(tiles, [&](std::uint16_t t) { return t < schedule.tile_count; })) {
      fail_graph("A16 row reblocking destination tile grid is incompatible");
    }
    const auto count = static_cast<std::uint32_t>(tiles.size());
    std::uint32_t row_start = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Rows are balanced rather than cut at rows_per_shard. On 46 tiles, 729 rows give 15 each
      // plus one extra to the first 39, so 39 shards of 16 rows and 7 of 15.
      const std::uint32_t shard_rows = rows / count + (i < rows % count ? 1 : 0);
      layout.push_back({tiles[i], static_cast<std::uint16_t>(row_start),
                        static_cast<std::uint16_t>(shard_rows), columns, TensorId(), 0});
      row_start += shard_rows;
    }
  }
  std::vector<ReblockSource> sources;
  for (const RowShardPlacement& shard : shards) append_a16_chunks(shard, sources);
  std::optional<std::span<const RowShardPlacement>> requested;
  // Without a tile grid, requested stays empty and the core routine places the shards.
  if (!tiles.empty()) requested = layout;
  return append_to_a16_row_shards_reblocked_in_arenas(schedule, sources, columns, rows_per_shard, arenas,
                                                      requested);
}

}  // namespace ipu_compiler::rowwise

// Row reblocking: builds a new A16 row-shard layout from C16 GEMM output
// blocks or from another A16 row-shard layout. Each destination shard gets
// free SRAM on a tile of its own; the sources are cut into row fragments, the
// remote ones travel into the destination tiles' staging windows in waves,
// and one reblock codelet per run of fragments writes them into the shard.
// The model builder's encoder layers and pooling head call the fronts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::rowwise {

// One source region: rows [row_start, row_start + rows) and columns
// [column_start, column_start + columns) of the whole matrix, stored from
// `address` in 16-column panels of rows x 32 bytes.
struct ReblockSource {
  TensorId tensor;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;
  bool c16 = false;  // a GEMM output block (C16); false for A16 data

  friend bool operator==(const ReblockSource&, const ReblockSource&) = default;
};

// The core routine. Cuts the rows the sources cover into balanced shards of
// at most `rows_per_shard` rows, places each (columns x rows x 2 bytes) on
// the least occupied tile not yet given a shard by this call (or on the tile
// a requested layout names, whose rows and columns must match), and appends
// one exchange and one compute phase per wave. Returns the shards in row
// order; their homes live from the first wave's compute phase on. Requires a
// non-empty source list and a nonzero rows per shard. Throws CompileError
// (Graph for a malformed request, Memory for a shard without a tile or an
// oversized remote fragment); nothing is rolled back.
std::vector<RowShardPlacement> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas,
    std::optional<std::span<const RowShardPlacement>> requested_layout);

// C16 blocks to shards of at most `rows_per_shard` rows on freely chosen tiles.
std::vector<RowShardPlacement> append_c16_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas);

// C16 blocks to shards with the rows and tiles of `layout`.
std::vector<RowShardPlacement> append_c16_to_a16_row_shards_reblocked_like_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const RowShardPlacement> layout,
    std::span<const SramRegion> arenas);

// A16 shards to shards of at most `rows_per_shard` rows, shard i on tiles[i]
// when tiles are given (empty: a free choice).
std::vector<RowShardPlacement> append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> shards, std::uint16_t rows_per_shard,
    std::span<const std::uint16_t> tiles, std::span<const SramRegion> arenas);

}  // namespace ipu_compiler::rowwise

// Row-shard placement search: how finely a row-sharded FP16 matrix must be cut
// so that every shard (and every requested copy of it) fits in tile SRAM next
// to what is already live, one shard per tile. The model builder asks before it
// materialises a row-sharded activation; the search only reads the schedule
// and leaves the real allocation to the caller. Failure is an absent result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::rowwise {

// The rows per shard (the largest balanced shard) and, for the colocated
// search, the tile of every shard in shard order (empty otherwise).
struct RowShardLayout {
  std::uint16_t rows_per_shard = 0;
  std::vector<std::uint16_t> tiles;

  friend bool operator==(const RowShardLayout&, const RowShardLayout&) = default;
};

// Tries shard counts from the fewest upward and returns the first layout for
// which every shard fits, `copies` times, on tiles chosen by least occupied
// arena bytes (ties to the lower tile). With `colocated` the copies of a shard
// share one tile and no two shards share a tile; without it each copy is a
// separate pass in which no tile holds two shards. Only allocations live after
// the schedule's next phase count as occupied. Absent when any size argument
// is zero, no arena is given or no shard count fits.
std::optional<RowShardLayout> choose_row_shard_rows_for_copies_impl(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas, bool colocated);

// The search with separate copies; returns the rows per shard only.
std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas);

// The search with each shard's copies on one tile; returns the shard tiles too.
std::optional<RowShardLayout> choose_colocated_row_shard_layout_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t max_rows_per_shard,
    std::size_t copies, std::span<const SramRegion> arenas);

}  // namespace ipu_compiler::rowwise

// The destination plans of row reblocking: the balanced destination shards
// with their SRAM, tiles and the row fragments every source gives them. Built
// by the core routine before it moves any data in waves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"

namespace ipu_compiler::rowwise::detail {

// One run of rows that one source gives to one destination shard.
struct ReblockFragment {
  const ReblockSource* source = nullptr;
  std::uint16_t source_row_offset = 0;
  std::uint16_t destination_row_offset = 0;
  std::uint16_t copy_rows = 0;
};

struct DestinationPlan {
  RowShardPlacement shard;
  std::vector<ReblockFragment> fragments;  // in copy order
  std::size_t next_fragment = 0;           // the first not yet moved
};

// Places the destination shards (pushing their homes, live from the next
// phase but one) and cuts the sources into their fragments. `next_id` is the
// next fresh tensor id and advances by one per shard.
std::vector<DestinationPlan> plan_destinations(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas,
    std::optional<std::span<const RowShardPlacement>> requested_layout, std::uint64_t& next_id);

}  // namespace ipu_compiler::rowwise::detail

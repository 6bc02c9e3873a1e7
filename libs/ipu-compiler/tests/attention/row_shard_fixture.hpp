// Parent schedules holding Q, K and V as A16 row shards, for the tests of the
// pack phases, the row-sharded appender and the gather.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::attention::test {

using rowwise::RowShardPlacement;

// The data window above the interleaved element, bottom-up.
inline const std::vector<SramRegion> kDataArenas{{0x88000, 0xE8000, false}};

// A parent of `tiles` tiles with one empty exchange and one empty compute
// phase (the phases that produced Q, K and V).
inline Schedule parent_of(std::uint16_t tiles) {
  Schedule parent;
  parent.tile_count = tiles;
  parent.phases.emplace_back(Phase::Exchange{});
  parent.phases.emplace_back(Phase::Compute{{}, 1});
  return parent;
}

inline void push_home(Schedule& schedule, TensorId tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t bytes, std::uint64_t from, std::uint64_t until = kOpenEnd) {
  AllocationRecord record;
  record.tensor = tensor;
  record.tile = tile;
  record.address = address;
  record.bytes = bytes;
  record.live_from = from;
  record.live_until = until;
  schedule.allocations.push(record);
}

// `rows` rows of `columns` columns cut into shards of at most `shard_rows`
// rows; shard i lies on tile_of(i) at address_of(i), live from phase 1.
inline std::vector<RowShardPlacement> add_shards(
    Schedule& parent, std::uint16_t rows, std::uint16_t columns, std::uint16_t shard_rows,
    const std::function<std::uint16_t(std::size_t)>& tile_of,
    const std::function<std::uint32_t(std::size_t)>& address_of) {
  std::vector<RowShardPlacement> shards;
  for (std::uint32_t start = 0; start < rows; start += shard_rows) {
    const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(shard_rows, rows - start));
    const std::size_t i = shards.size();
    RowShardPlacement shard{tile_of(i), static_cast<std::uint16_t>(start),   count,
                            columns,    parent.allocations.next_tensor_id(), address_of(i)};
    push_home(parent, shard.tensor, shard.tile, shard.address, std::uint32_t{count} * columns * 2, 1);
    shards.push_back(shard);
  }
  return shards;
}

}  // namespace ipu_compiler::attention::test

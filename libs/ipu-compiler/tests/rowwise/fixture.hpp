// Small schedules and shard lists for the row-wise planner tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::rowwise::testing {

// Only tile_count is set, so allocations and phases start empty; tests that count tiles depend on
// it, for example a one-tile schedule leaves a second row shard with no destination tile.
inline Schedule schedule_with_tiles(std::uint16_t tiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  return schedule;
}

inline void occupy(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                   std::uint64_t live_from = 0, std::uint64_t live_until = kOpenEnd) {
  // Every call takes one fresh tensor id, so tensors appended later are numbered after each
  // occupied region; by default the record is live for the whole schedule, from 0 to kOpenEnd.
  const TensorId tensor = schedule.allocations.next_tensor_id();
  schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                             .tensor = tensor,
                                             .tile = tile,
                                             .address = address,
                                             .bytes = bytes,
                                             .live_from = live_from,
                                             .live_until = live_until});
}

// A shard whose tensor is given a home record in the schedule (so fresh
// identifiers come after it).
inline RowShardPlacement home_shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start,
                                    std::uint16_t rows, std::uint16_t columns, std::uint32_t address) {
  const TensorId tensor = schedule.allocations.next_tensor_id();
  // rows is widened first so the size is computed in 32 bits at two bytes per element: 300 rows x
  // 128 columns x 2 = 76800 bytes.
  occupy(schedule, tile, address, std::uint32_t{rows} * columns * 2);
  return RowShardPlacement{tile, row_start, rows, columns, tensor, address};
}

using test_support::expect_compile_error;

}  // namespace ipu_compiler::rowwise::testing

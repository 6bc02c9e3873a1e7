// Row-sharded residual add: adds one row-sharded FP16 matrix (the source) into
// another of the same shape (the destination) in place, one "add_f16" call per
// destination shard, staging remote source shards through the exchange
// window. The model builder appends it for the residual connections of every
// encoder layer and of the pooling head.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::rowwise {

// Pairs each destination shard with the first source shard of the same row
// start and rows, sends sources on other tiles (at most 0x8000 bytes each) to
// 0x50000 of the destination tile, and appends an exchange phase and a compute
// phase. Allocates nothing; returns a copy of the destination shards. Throws
// CompileError (Graph) and leaves the schedule unchanged on a bad request.
std::vector<RowShardPlacement> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace ipu_compiler::rowwise

// Blocked-to-row-shard transition: gathers the C16 output blocks of a blocked
// GEMM into one A16 row shard per row block (row block i on tile i), bringing
// the column blocks in through the exchange staging window in passes and
// relayouting each into its slice of the shard. The run program appends it
// once, for the output of the patch embedding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::rowwise {

// Where the shards go and how wide the matrix is. The shards are allocated
// bottom-up in [sram_base, sram_limit) with alignment 8.
struct C16ToA16RowShardConfig {
  std::uint32_t sram_base = 0;
  std::uint32_t sram_limit = 0;
  std::uint16_t columns = 0;  // columns of the whole matrix

  friend bool operator==(const C16ToA16RowShardConfig&, const C16ToA16RowShardConfig&) = default;
};

// Appends one exchange and one compute phase per pass and returns one shard
// per row block in ascending block-row order. The blocks of a row block must
// share their row start and rows and tile the configured columns in
// 16-column multiples (any input order). Throws CompileError (Graph for a
// malformed request, the allocation's own error when a shard does not fit);
// records already pushed stay.
std::vector<RowShardPlacement> append_c16_to_a16_row_shards(Schedule& schedule,
                                                            std::span<const BlockPlacement> blocks,
                                                            const C16ToA16RowShardConfig& config);

// The work of append_c16_to_a16_row_shards.
std::vector<RowShardPlacement> append_c16_to_a16_row_shards_impl(Schedule& schedule,
                                                                 std::span<const BlockPlacement> blocks,
                                                                 const C16ToA16RowShardConfig& config);

}  // namespace ipu_compiler::rowwise

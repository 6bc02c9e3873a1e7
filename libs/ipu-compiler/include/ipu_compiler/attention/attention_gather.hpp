// The output gather of row-sharded flash attention: collects the per-head
// FP16 results of an appended plan into A16 row shards of the full hidden
// width, one per (batch, query block), for the next operator. The model
// builder calls it right after the row-sharded attention appender.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::attention {

// Places one output row shard per group of tasks (same batch and query rows,
// one task per head) on a distinct tile, preferring a tile that runs one of
// the group's tasks, then the least occupied; appends waves of heads (an
// exchange phase bringing each head's output to the shard tile, a compute
// phase of "attention_unpack_head_f16" kernels) and ends the task outputs.
// Returns the shards in (batch, first query row, rows) order. Throws
// CompileError (Graph for a plan or arenas the gather cannot take, Memory
// when no distinct tile can hold a shard).
std::vector<rowwise::RowShardPlacement> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& parent, const FlashAttentionPlan& plan, std::span<const SramRegion> arenas);

}  // namespace ipu_compiler::attention

// Attention packing phases: bring the query, key or value matrix of an
// attention layer from its A16 row shards into the packed per-block tensors a
// flash attention plan reads (every task's query block, every key/value
// block's K or V block). The row-sharded attention appender calls it three
// times per layer, once per matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::attention {

// The matrix a pack phase fills; the value is the pack kind's number.
enum class PackKind : std::uint8_t { Query = 0, Key = 1, Value = 2 };

// One pass of a pack: its exchange copies, its pack kernels and, per tile of
// the parent, the next free staging address of the exchange window. Every
// pass becomes one exchange phase and one compute phase.
struct PackPass {
  std::vector<Transfer> transfers;
  std::vector<KernelCommandPtr> commands;
  std::vector<std::uint32_t> cursors;  // one per parent tile, from 0x50000
};

// Appends the passes that pack `shards` into the plan's blocks of `kind`:
// per overlap of a destination block with a source shard one HomeAlias
// allocation over the head's column panels of the shard, one transfer when
// the shard lies on another tile, and one pack kernel on the destination
// tile. `next_tensor` is the parent's next free tensor id and advances by one
// per alias. Throws CompileError (Graph for row indices, offsets or shard
// sizes the kernels cannot take and for rows the shards leave uncovered;
// Memory for an address overflow); the parent may then hold aliases already.
void append_attention_pack_phase(Schedule& parent, TensorId& next_tensor,
                                 std::span<const rowwise::RowShardPlacement> shards,
                                 const FlashAttentionPlan& plan, PackKind kind);

}  // namespace ipu_compiler::attention

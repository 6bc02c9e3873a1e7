// Flash attention over row-sharded Q, K and V: appends one whole attention
// layer to a growing parent schedule whose Q, K and V matrices exist as A16
// row shards. The plan is made on logical tiles, balanced onto physical
// tiles, renumbered after the parent's tensors, fed by pack phases, placed in
// the parent's free SRAM arenas and spliced in. The model builder calls it
// for every encoder layer and for the attention pooling head, followed by the
// output gather (attention_gather.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::attention {

// How the appender treats the Q, K and V shards it reads.
struct RowShardedAttentionOptions {
  // False: every source shard ends with its own pack phases and the plan's
  // data may reuse its bytes afterwards. True: the sources' allocations are
  // left as they are (live to the open end for the caller to read back),
  // balancing counts them as occupied and nothing of the plan is placed
  // over them.
  bool keep_sources = false;
};

// Appends the attention layer and returns the appended plan (tiles, tensor
// ids and addresses those of the parent). Throws CompileError (Graph for
// shards that do not match the configuration or each other, and whatever the
// planner, the balancing, the pack phases, the relocation and the
// composition throw); the parent may then hold appended phases and
// allocations and is to be discarded. With a searched query block size a
// failed balancing is retried with one query block fewer per head, down to
// one block.
FlashAttentionPlan append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& parent, std::span<const rowwise::RowShardPlacement> query_shards,
    std::span<const rowwise::RowShardPlacement> key_shards,
    std::span<const rowwise::RowShardPlacement> value_shards, const FlashAttentionConfig& config,
    std::span<const SramRegion> arenas, const RowShardedAttentionOptions& options = {});

// Places every tensor of the plan on its tile in the parent's SRAM free from
// phase `occupied_from` to the open end (inside the arenas' window, and the
// interleaved element for the score blocks): score blocks in task order in the
// interleaved element or the arenas, then the other tensors largest first in
// the arenas. Rewrites the plan's addresses and those of its Home allocations
// and empties its peak SRAM table. Throws CompileError (Memory, "cannot place
// {}-byte attention score|operand tensor {} on tile {}: <placement error>").
void relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                 std::span<const SramRegion> arenas, std::uint64_t occupied_from);

// The same against the SRAM free from the parent's current phase count on.
void relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                 std::span<const SramRegion> arenas);

// Adds `offset` to every tensor id of the plan: placements, allocations,
// command operands (shared commands are copied first) and transfers. Throws
// CompileError (Graph, "attention tensor ID overflow").
void remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t offset);

// The source shards of one matrix and the phase their data ends at.
struct AttentionSourceEnd {
  std::span<const rowwise::RowShardPlacement> shards;
  std::uint64_t end = 0;
};

// Ends the Home and HomeAlias allocations of every source shard's tensor at
// its end phase (the largest when a tensor is listed for several matrices),
// tensors in ascending order. Throws CompileError (Graph, "attention source
// tensor {} has no home allocation" or "... is not live for its pack phase").
void end_attention_source_lifetimes(Schedule& parent, std::span<const AttentionSourceEnd> sources);

}  // namespace ipu_compiler::attention

// The vision tower's final LayerNorm: normalises the encoder output (row
// shards of the residual stream, after the last layer's held residual add has
// been put back) with the model's post-LayerNorm scale and bias. Its output
// feeds the attention pooling head and is the stage compared with the
// reference "post_layernorm". The run program uses the memory-policy form on
// its full road and the window form on its pooling-head-only road.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"

namespace ipu_runtime::siglip {

// [smallest start, largest end) over the regions; the regions are not empty.
ipu_compiler::SramRegion sram_window_of(std::span<const ipu_compiler::SramRegion> regions);

// Appends the LayerNorm (window: the span of the policy's transient regions;
// epsilon: the model's) on the input shards, pushes "post_layernorm.affine"
// (2 x hidden FP16 values, pinned) and ends the input shards' lifetimes.
// Returns one output shard per input shard, on the same tile. Throws the
// integer-conversion error for a hidden size above 65535 and passes the
// planner's, the model reader's, the parameter push's and the lifetime
// editor's errors on, in that order.
std::vector<ipu_compiler::rowwise::RowShardPlacement> append_siglip_post_layer_norm_with_memory_policy(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
    const ipu_models::SiglipWeights& weights, const ipu_compiler::MemoryPolicy& policy, HostTensorSet& set);

// The same under MemoryPolicy::contiguous(window_start, window_end).
std::vector<ipu_compiler::rowwise::RowShardPlacement> append_siglip_post_layer_norm(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
    const ipu_models::SiglipWeights& weights, std::uint32_t window_start, std::uint32_t window_end,
    HostTensorSet& set);

}  // namespace ipu_runtime::siglip

// LayerNorm parameters: the row-wise LayerNorm planner places the scale and
// bias of an affine LayerNorm as a [2, columns] FP16 matrix row-sharded onto
// owner tiles. These functions turn the model's FP32 scale (row 0) and bias
// (row 1) into that matrix's host bytes, push them as a named weight of the
// host tensor set and pin the parameter shards for the whole schedule. Used
// by the encoder layers, the post-LayerNorm and the pooling head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"

namespace ipu_runtime::siglip {

// Pushes the parameter tensor `name` to the set's weights: per shard, per row
// of the shard, row 0 the scale and row 1 the bias as FP16, bound with
// row_shard_binding (2 rows, `columns` columns); then makes the shards' home
// allocations at record index `first_allocation` or later resident. Throws
// RuntimeError "{name} affine dimensions do not match {columns} columns" or
// "layer norm affine row {row} is outside scale/bias" (nothing pushed), and
// passes the set's size check and the compiler's residency errors on.
void push_named_layer_norm_affine(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                                  std::uint16_t columns,
                                  std::span<const ipu_compiler::rowwise::RowShardPlacement> parameter_shards,
                                  std::span<const float> scale, std::span<const float> bias,
                                  std::size_t first_allocation);

// The encoder layer's form: reads "{norm}.weight" and "{norm}.bias" of layer
// `layer` from the model and pushes them as "encoder_layer_{layer:02}.{norm}.affine".
// The model reader's errors pass through.
void push_layer_norm_affine(ipu_compiler::Schedule& schedule, HostTensorSet& set,
                            const ipu_models::SiglipWeights& weights, std::size_t layer,
                            std::string_view norm, std::uint16_t columns,
                            std::span<const ipu_compiler::rowwise::RowShardPlacement> parameter_shards,
                            std::size_t first_allocation);

}  // namespace ipu_runtime::siglip

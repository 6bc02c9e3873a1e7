// The FP16 linear layer y = x·Wᵀ + b over a row-sharded activation: the input
// is A16 row shards, the weight and bias a row range of an FP32 model tensor
// (the pooling head's key/value projection reads rows H..3H of the fused
// input projection), the output the GEMM's C16 blocks with the bias added.
// The weight and bias become weight host tensors "{name}.weight" and
// "{name}.bias", pinned in SRAM for the whole schedule. Used by the attention
// pooling head for its query, key/value, output and MLP-up projections.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_runtime/blocked_data/host_bytes.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"

namespace ipu_runtime::siglip {

// One linear layer: the GEMM's shape, the slice of the model tensors it reads
// and where it is planned.
struct A16LinearLayer {
  std::string_view name;                // prefix of the host tensor names
  std::uint16_t rows = 0;               // rows of x
  std::uint16_t inner_dimension = 0;    // columns of x
  std::uint16_t columns = 0;            // columns of y (may exceed the slice: zero padding)
  std::uint16_t weight_row_length = 0;  // FP32 values per row of W
  std::uint16_t slice_rows = 0;         // rows of W and values of b this layer takes
  std::uint16_t slice_first_row = 0;    // the first of them
  std::span<const float> weight;        // the whole model tensor W, row-major
  std::span<const float> bias;          // the whole model tensor b
  std::uint16_t row_block_rows = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t sram_start = 0;
  std::uint32_t sram_end = 0;
};

// Appends the GEMM (output blocks 64 columns wide, inner blocks 64, FP16,
// profiling metadata on) under the policy, pushes "{name}.weight" (f16,
// [inner dimension, columns], block order 4; element (k, n) =
// W[(first + n) x row length + k] inside the slice, 0 outside) and makes its
// blocks resident, then adds the bias from bias blocks in the policy's
// resident regions and pushes "{name}.bias" (f16, [bias blocks, 64], block
// order 7) the same way. Returns the output blocks. Throws RuntimeError "{name}
// weight or bias is smaller than its declared slice" before anything is
// appended, the integer-conversion error for more than 65535 bias blocks, and
// passes the planners', the host tensor set's and the lifetime editor's
// errors on; what was appended before a failure stays.
std::vector<ipu_compiler::BlockPlacement> append_a16_linear_c16_with_memory_policy(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
    const A16LinearLayer& layer, const ipu_compiler::MemoryPolicy& policy, HostTensorSet& set);

// Adds the bias blocks of a C16 bias add as the weight "{name}" (f16, [bias
// blocks, 64], block order 7, value(global column) at each element) and makes
// them resident. Throws the integer-conversion error for more than 65535
// blocks; passes the set's and the lifetime editor's errors on.
template <typename Value>
void push_c16_bias(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                   std::span<const ipu_compiler::BlockPlacement> bias_blocks, const Value& value);

namespace detail {
void push_c16_bias_bytes(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                         std::span<const ipu_compiler::BlockPlacement> bias_blocks,
                         blocked_data::HostBytes bytes);
}  // namespace detail

template <typename Value>
void push_c16_bias(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                   std::span<const ipu_compiler::BlockPlacement> bias_blocks, const Value& value) {
  auto bytes =
      blocked_data::blocked_matrix_f16(bias_blocks, blocked_data::kBiasOrder,
                                       [&](std::uint16_t, std::uint16_t column) { return value(column); });
  detail::push_c16_bias_bytes(schedule, set, name, bias_blocks, std::move(bytes));
}

}  // namespace ipu_runtime::siglip

/*
 * Appends a biased linear layer on A16 row-shard input: a blocked FP16 GEMM with 64-wide blocks,
 * then a bias add on its output blocks in the resident regions. The weight and bias are a row
 * slice of the model's matrices, zero-padded to the GEMM's shape. They are pushed as
 * "{name}.weight" and "{name}.bias" and made resident from record 0 onward.
 */
#include "ipu_runtime/siglip/a16_linear.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "ipu_compiler/gemm/a16_input_gemm.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {

using ipu_compiler::BlockPlacement;

namespace detail {

void push_c16_bias_bytes(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                         std::span<const BlockPlacement> bias_blocks, blocked_data::HostBytes bytes) {
  // The bias matrix has one 64-value FP16 row per bias block.
  const auto count = narrow<std::uint16_t>(bias_blocks.size());
  push_host_tensor(set.weights, set.weight_bytes,
                   blocked_data::block_binding_typed(name, count, 64, bias_blocks, "f16", 2),
                   std::move(bytes));
  ipu_compiler::rowwise::make_tensors_resident_since(schedule, 0, bias_blocks);
}

}  // namespace detail

std::vector<BlockPlacement> append_a16_linear_c16_with_memory_policy(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
    const A16LinearLayer& layer, const ipu_compiler::MemoryPolicy& policy, HostTensorSet& set) {
  // Rows slice_first_row up to slice_end must exist, computed in 64 bits: row length 768, first
  // row 768 and 768 rows give end 1536, needing 1,179,648 weight values and 1536 bias values.
  const std::uint64_t slice_end = std::uint64_t{layer.slice_first_row} + layer.slice_rows;
  if (layer.weight.size() < layer.weight_row_length * slice_end || layer.bias.size() < slice_end) {
    fail("{} weight or bias is smaller than its declared slice", layer.name);
  }

  const ipu_compiler::BlockedGemmConfig config{.rows = layer.rows,
                                               .inner_dimension = layer.inner_dimension,
                                               .columns = layer.columns,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = layer.row_block_rows,
                                               .tile_count = layer.tile_count,
                                               .data_base = layer.sram_start,
                                               .data_limit = layer.sram_end,
                                               .data_type = ipu_compiler::GemmDataType::F16,
                                               .profile_metadata = true};
  // The phase count before the GEMM is appended is the index of the GEMM's first phase, which goes
  // to the weight push.
  const std::size_t first_phase = schedule.phases.size();
  auto gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, input, config,
                                                                                      policy);

  const std::size_t row_length = layer.weight_row_length;
  const std::size_t first = layer.slice_first_row;
  // Element (k, n) of the inner-by-columns right matrix is model row first + n, column k; k past
  // the row length or n past the slice reads as zero, padding the GEMM's blocks.
  const auto weight_element = [&](std::uint16_t k, std::uint16_t n) -> float {
    if (k >= row_length || n >= layer.slice_rows) return 0.0f;
    return layer.weight[(first + n) * row_length + k];
  };
  push_gemm_weight(schedule, set, fmt::format("{}.weight", layer.name), layer.inner_dimension, layer.columns,
                   gemm.right_blocks, GemmDataTypeWord{}, first_phase, weight_element);
  ipu_compiler::rowwise::make_tensors_resident_since(schedule, 0, gemm.right_blocks);

  const auto bias_blocks =
      ipu_compiler::append_bias_f16_c16_in_arenas(schedule, gemm.output_blocks, policy.resident_regions);
  push_c16_bias(
      schedule, set, fmt::format("{}.bias", layer.name), bias_blocks,
      [&](std::uint16_t n) -> float { return n < layer.slice_rows ? layer.bias[first + n] : 0.0f; });
  return std::move(gemm.output_blocks);
}

}  // namespace ipu_runtime::siglip

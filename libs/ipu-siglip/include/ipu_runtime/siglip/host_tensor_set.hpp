// HostTensorSet: every tensor the host sends to the device, serialised into
// its device byte order as the model builder appends the layers: the inputs
// supplied with each invocation and the weights sent once, each a binding
// list with the concatenated bytes of its tensors in binding order (a
// binding's host offsets count from its own tensor's first byte). Also the
// serialisation of GEMM weights by precision, whose FP8 block scales are
// written into the schedule's kernel commands before any byte is produced,
// and the binding of row-sharded FP16 matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"
#include "ipu_runtime/siglip/gemm_data_type_word.hpp"

namespace ipu_runtime::siglip {

struct HostTensorSet {
  std::vector<ipu_package::Binding> inputs;
  blocked_data::HostBytes input_bytes;
  std::vector<ipu_package::Binding> weights;
  blocked_data::HostBytes weight_bytes;

  // Adds an input tensor through push_host_tensor.
  void push_input(ipu_package::Binding binding, blocked_data::HostBytes data);
};

// Appends the binding and its data to one pair when the binding's slices add
// up to the data's size; otherwise throws RuntimeError "host tensor {} has {}
// binding bytes but {} data bytes" and leaves the pair unchanged.
void push_host_tensor(std::vector<ipu_package::Binding>& bindings, blocked_data::HostBytes& bytes,
                      ipu_package::Binding binding, blocked_data::HostBytes data);

// The binding of a row-sharded FP16 matrix [rows, columns]: one slice per
// shard in order, 2 x shard rows x shard columns bytes at the shard's address
// on its C600 physical tile.
ipu_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const ipu_compiler::rowwise::RowShardPlacement> shards);

namespace detail {

// How a GEMM weight of one data type is stored.
struct WeightEncoding {
  blocked_data::BlockOrder order;
  std::string_view element_type;
  std::size_t element_bytes;
};

// Throws RuntimeError for F32, which has no weight serialisation.
WeightEncoding weight_encoding(GemmDataTypeWord data_type);

// Writes the block scales into the FP8 expansion (F16F8Weights) or native
// FP8 GEMM (F8F143) commands of phases [first_phase, phase count).
void patch_weight_block_scales(ipu_compiler::Schedule& schedule, std::size_t first_phase,
                               std::span<const ipu_compiler::BlockPlacement> blocks,
                               GemmDataTypeWord data_type, std::span<const std::int8_t> scales);

}  // namespace detail

// Serialises one GEMM weight (shape [inner dimension, output columns] as the
// GEMM reads it, one element per logical (row, column)) in the storage of
// its data type word and adds it to the weights: FP16 in order 4; FP8 with
// per-block scales in order 4 (expanded) or 5 (native), the scales first
// written into the GEMM's commands from `first_phase` on. Throws
// RuntimeError (F32, or a size mismatch) and passes the scale patching's
// CompileError on; nothing is pushed then.
template <typename Element>
void push_gemm_weight(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                      std::uint16_t dim0, std::uint16_t dim1,
                      std::span<const ipu_compiler::BlockPlacement> blocks, GemmDataTypeWord data_type,
                      std::size_t first_phase, const Element& element) {
  const auto encoding = detail::weight_encoding(data_type);
  blocked_data::HostBytes bytes;
  if (data_type.type == ipu_compiler::GemmDataType::F16) {
    bytes = blocked_data::blocked_matrix_f16(blocks, encoding.order, element);
  } else {
    const auto scales = blocked_data::f143_block_scales(blocks, element);
    detail::patch_weight_block_scales(schedule, first_phase, blocks, data_type, scales);
    bytes = blocked_data::blocked_matrix_f8_f143_by_block(blocks, encoding.order, scales, element);
  }
  push_host_tensor(set.weights, set.weight_bytes,
                   blocked_data::block_binding_typed(name, dim0, dim1, blocks, encoding.element_type,
                                                     encoding.element_bytes),
                   std::move(bytes));
}

}  // namespace ipu_runtime::siglip

/*
 * Builds host input bindings and their bytes, and encodes SigLIP weights. push_host_tensor checks
 * that a binding's slice lengths add up exactly to its data, then appends the bytes to one shared
 * buffer, keeping the bindings in the same order. row_shard_binding lays F16 shards end to end,
 * each slice aimed at its physical tile and address. In detail, the GEMM data type picks the
 * weight order and encoding, and F8 block scales are patched into a range of schedule phases.
 */
#include "ipu_runtime/siglip/host_tensor_set.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_compiler/gemm/fp8_scales.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

std::uint64_t size_or_overflow(std::optional<std::uint64_t> value) {
  // A slice-length sum that overflows 64 bits is reported as a RuntimeError rather than wrapping.
  return ipu_common::value_or_overflow(value, "host binding size",
                                       [](std::string m) { return RuntimeError::message(std::move(m)); });
}

}  // namespace

void HostTensorSet::push_input(ipu_package::Binding binding, blocked_data::HostBytes data) {
  push_host_tensor(inputs, input_bytes, std::move(binding), std::move(data));
}

void push_host_tensor(std::vector<ipu_package::Binding>& bindings, blocked_data::HostBytes& bytes,
                      ipu_package::Binding binding, blocked_data::HostBytes data) {
  std::uint64_t covered = 0;
  for (const auto& slice : binding.slices)
    covered = size_or_overflow(ipu_common::checked_add(covered, slice.length));
  if (covered != data.size()) {
    fail("host tensor {} has {} binding bytes but {} data bytes", binding.name, covered, data.size());
  }
  // Reserving first keeps the push_back from failing for lack of capacity after the bytes are
  // already appended.
  bindings.reserve(bindings.size() + 1);
  bytes.insert(bytes.end(), data.begin(), data.end());
  bindings.push_back(std::move(binding));
}

ipu_package::Binding row_shard_binding(std::string_view name, std::uint16_t rows, std::uint16_t columns,
                                       std::span<const ipu_compiler::rowwise::RowShardPlacement> shards) {
  // Built once on first use; it maps each shard's logical tile to its physical id.
  static const auto topology = ipu_exchange::Topology::c600();
  ipu_package::Binding binding{std::string(name), "f16", {rows, columns}, {}};
  binding.slices.reserve(shards.size());
  std::uint64_t offset = 0;
  for (const auto& shard : shards) {
    // Offsets run in shard order at two bytes per element, matching the layout host_a16_bytes
    // packs.
    const std::uint64_t length = 2 * std::uint64_t{shard.rows} * shard.columns;
    binding.slices.push_back({offset, length, topology.physical(shard.tile), shard.address});
    offset += length;
  }
  return binding;
}

namespace detail {

WeightEncoding weight_encoding(GemmDataTypeWord data_type) {
  using ipu_compiler::GemmDataType;
  // F16 weights use 2 bytes per element and both F8 forms use 1; F32 falls through to the failure
  // below.
  switch (data_type.type) {
    case GemmDataType::F16:
      return {blocked_data::kGemmWeightOrder, "f16", 2};
    case GemmDataType::F16F8Weights:
      return {blocked_data::kGemmWeightOrder, "f8-f143-block-scaled", 1};
    case GemmDataType::F8F143:
      return {blocked_data::kNativeF8WeightOrder, "f8-f143-block-scaled", 1};
    case GemmDataType::F32:
      break;
  }
  fail("SigLIP weight serialization does not support this GEMM data type");
}

void patch_weight_block_scales(ipu_compiler::Schedule& schedule, std::size_t first_phase,
                               std::span<const ipu_compiler::BlockPlacement> blocks,
                               GemmDataTypeWord data_type, std::span<const std::int8_t> scales) {
  // Patches only the phases from first_phase up to the present end, so it must run after those
  // GEMM phases are appended; the native F8 path also takes the input scale.
  const std::size_t end = schedule.phases.size();
  if (data_type.type == ipu_compiler::GemmDataType::F8F143) {
    ipu_compiler::set_native_f8_weight_block_scales_in_phases(schedule, first_phase, end,
                                                              data_type.input_scale, blocks, scales);
  } else {
    ipu_compiler::set_f8_weight_block_scales_in_phases(schedule, first_phase, end, blocks, scales);
  }
}

}  // namespace detail
}  // namespace ipu_runtime::siglip

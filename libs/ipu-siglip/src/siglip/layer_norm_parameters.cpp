/*
 * Serialises a layer norm's affine scale and bias as f16 host bytes, laid out along the row shards
 * the compiler chose for the parameters. It then registers them as a host weight tensor and makes
 * the parameter tensors resident from a given allocation onward. The shard span sets both the byte
 * order and which rows appear: row 0 is the scale and row 1 the bias, so each shard adds one or
 * both vectors, in shard order. push_layer_norm_affine looks up a layer's two vectors and hands
 * them to push_named_layer_norm_affine, which checks their lengths first.
 */
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_runtime/blocked_data/f16.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::rowwise::RowShardPlacement;

blocked_data::HostBytes parameter_bytes(std::span<const RowShardPlacement> shards,
                                        std::span<const float> scale, std::span<const float> bias) {
  // Sums the shard rows so the buffer holds two bytes per element for every row the shards cover,
  // counting a row again if it appears in more than one shard.
  std::size_t rows = 0;
  for (const auto& shard : shards) rows += shard.rows;
  // Sized from scale alone; bias writes the same number of bytes only because the caller checks
  // both lengths against columns.
  blocked_data::HostBytes bytes(2 * rows * scale.size());
  auto* out = reinterpret_cast<std::byte*>(bytes.data());
  for (const auto& shard : shards) {
    for (std::uint32_t row = shard.row_start; row < std::uint32_t{shard.row_start} + shard.rows; ++row) {
      // The parameter matrix has two rows, so any shard reaching row 2 is rejected; for example a
      // shard starting at row 1 with two rows fails on row 2.
      if (row > 1) fail("layer norm affine row {} is outside scale/bias", row);
      const std::span<const float> values = row == 0 ? scale : bias;
      blocked_data::convert_f32_to_f16(values, out);
      // Advances two bytes per f16 value so the next row lands right after this one.
      out += 2 * values.size();
    }
  }
  return bytes;
}

}  // namespace

void push_named_layer_norm_affine(ipu_compiler::Schedule& schedule, HostTensorSet& set, std::string_view name,
                                  std::uint16_t columns, std::span<const RowShardPlacement> parameter_shards,
                                  std::span<const float> scale, std::span<const float> bias,
                                  std::size_t first_allocation) {
  // Checked before serialising because parameter_bytes sizes its buffer from scale and writes bias
  // into slots of the same size.
  if (scale.size() != columns || bias.size() != columns) {
    fail("{} affine dimensions do not match {} columns", name, columns);
  }
  auto bytes = parameter_bytes(parameter_shards, scale, bias);
  // The binding is two rows by columns, matching the scale-then-bias rows written above.
  push_host_tensor(set.weights, set.weight_bytes, row_shard_binding(name, 2, columns, parameter_shards),
                   std::move(bytes));
  ipu_compiler::rowwise::make_tensors_resident_since(schedule, first_allocation, parameter_shards);
}

void push_layer_norm_affine(ipu_compiler::Schedule& schedule, HostTensorSet& set,
                            const ipu_models::SiglipWeights& weights, std::size_t layer,
                            std::string_view norm, std::uint16_t columns,
                            std::span<const RowShardPlacement> parameter_shards,
                            std::size_t first_allocation) {
  const std::vector<float> scale =
      weights.tensor_f32(weights.layer_name(layer, fmt::format("{}.weight", norm)));
  const std::vector<float> bias = weights.tensor_f32(weights.layer_name(layer, fmt::format("{}.bias", norm)));
  // Layer 3 with norm "layer_norm1" gives "encoder_layer_03.layer_norm1.affine", because {:02}
  // zero-pads the index to two digits.
  push_named_layer_norm_affine(schedule, set, fmt::format("encoder_layer_{:02}.{}.affine", layer, norm),
                               columns, parameter_shards, scale, bias, first_allocation);
}

}  // namespace ipu_runtime::siglip

// Assembling the reference-activation stages from the host vision tower.
#include "siglip_reference/reference_activations.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ipu_common/half.hpp"
#include "siglip_reference/vision_tower.hpp"

namespace siglip_reference {
namespace {

using ipu_models::testing::f32_tensor;
using ipu_models::testing::StoredTensor;

// A matrix of one image as a [1, rows, cols] tensor.
StoredTensor image_tensor(std::string name, const Matrix& m) {
  // The leading 1 is the batch dimension of the single image.
  return f32_tensor(std::move(name), {1, m.rows, m.cols}, m.values);
}

// The heads' outputs as one [1, heads, S, d] tensor, head after head.
StoredTensor heads_tensor(std::string name, const std::vector<Matrix>& heads) {
  std::vector<float> values;
  // Whole heads are appended in order, so element (h, t, j) lands at h · S · d + t · d + j, the
  // row-major layout of [1, heads, S, d].
  for (const Matrix& head : heads) values.insert(values.end(), head.values.begin(), head.values.end());
  // heads.at(0) throws std::out_of_range for an empty list rather than reading past it.
  return f32_tensor(std::move(name), {1, heads.size(), heads.at(0).rows, heads.at(0).cols}, values);
}

// Stops on a stage holding a non-finite value.
void require_finite(const StoredTensor& stage) {
  // Stage data holds 4 bytes per F32 value. memcpy reads each float from the byte buffer without
  // relying on its alignment. The error gives the flat element index.
  for (std::size_t i = 0; i < stage.data.size() / 4; ++i) {
    float value = 0.0f;
    std::memcpy(&value, stage.data.data() + 4 * i, 4);
    if (!std::isfinite(value)) {
      throw std::runtime_error(fmt::format("reference stage {} holds the non-finite value {} at element {}",
                                           stage.name, value, i));
    }
  }
}

}  // namespace

ReferenceActivations compute_reference_activations(const ipu_models::SiglipWeights& weights,
                                                   std::span<const float> pixels, ReferenceFault fault) {
  const ipu_models::SiglipVisionConfig& config = weights.config();
  // This is the count the stored image is cut to; extra trailing pixels are left out. Example: 3 ·
  // 56 · 56 = 9408.
  const std::size_t image_values = config.num_channels * config.image_size * config.image_size;
  ReferenceActivations result;
  std::vector<StoredTensor>& stages = result.stages;
  // patch_and_position runs before pixels.first(image_values), so an image that is too short
  // throws there before the span is cut.
  Matrix hidden = patch_and_position(weights, pixels, fault);
  stages.push_back(f32_tensor("pixel_values", {1, config.num_channels, config.image_size, config.image_size},
                              pixels.first(image_values)));
  stages.push_back(image_tensor("patch_and_position", hidden));
  // Layer outputs are collected apart so that they follow all of layer 0's intermediates in the
  // file.
  std::vector<StoredTensor> outputs;
  for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
    EncoderLayerStages s = encoder_layer(weights, layer, hidden, fault);
    if (layer == 0) {
      stages.push_back(image_tensor("encoder_layer_00_norm1", s.norm1));
      stages.push_back(image_tensor("encoder_layer_00_query", s.query));
      stages.push_back(image_tensor("encoder_layer_00_key", s.key));
      stages.push_back(image_tensor("encoder_layer_00_value", s.value));
      stages.push_back(heads_tensor("encoder_layer_00_attention_heads", s.attention_heads));
      stages.push_back(image_tensor("encoder_layer_00_attention_residual", s.attention_residual));
      stages.push_back(image_tensor("encoder_layer_00_norm2", s.norm2));
      stages.push_back(image_tensor("encoder_layer_00_mlp_gelu", s.mlp_gelu));
    }
    // {:02} gives names such as "encoder_layer_00" and "encoder_layer_26".
    outputs.push_back(image_tensor(fmt::format("encoder_layer_{:02}", layer), s.output));
    // The move comes after the stage tensor has been built from s.output.
    hidden = std::move(s.output);
  }
  for (StoredTensor& output : outputs) stages.push_back(std::move(output));
  const Matrix normed = post_layernorm(weights, hidden, fault);
  stages.push_back(image_tensor("post_layernorm", normed));
  const std::vector<float> pooled = attention_pooling_head(weights, normed, fault);
  stages.push_back(f32_tensor("pooler_output", {1, pooled.size()}, pooled));
  // Every stage is checked only after all have been computed; the first non-finite stage in file
  // order is the one named.
  for (const StoredTensor& stage : stages) require_finite(stage);
  // With zero layers this is the patch-and-position matrix itself.
  result.encoder_output = std::move(hidden);
  return result;
}

void write_f16_matrix(const std::filesystem::path& path, const Matrix& matrix) {
  std::vector<std::byte> bytes;
  bytes.reserve(matrix.values.size() * 2);
  for (float v : matrix.values) {
    const std::uint16_t bits = ipu_common::f32_to_f16_bits(v);
    // The low byte is written first, so the file is little-endian whatever the host byte order.
    bytes.push_back(static_cast<std::byte>(bits & 0xff));
    bytes.push_back(static_cast<std::byte>(bits >> 8));
  }
  ipu_models::testing::write_file(path, bytes);
}

}  // namespace siglip_reference

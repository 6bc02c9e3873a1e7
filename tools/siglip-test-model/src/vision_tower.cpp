// The SigLIP vision tower in FP32 on the host, one function per stage.
#include "siglip_reference/vision_tower.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace siglip_reference {
namespace {

using ipu_models::SiglipWeights;

std::vector<float> tensor(const SiglipWeights& weights, const std::string& name) {
  return weights.tensor_f32(name);
}

std::vector<float> layer_tensor(const SiglipWeights& weights, std::size_t layer, std::string_view suffix) {
  return weights.tensor_f32(weights.layer_name(layer, suffix));
}

// A linear layer of the model by its weight and bias names.
Matrix linear_named(const SiglipWeights& weights, const Matrix& x, const std::string& weight,
                    const std::string& bias) {
  return linear(x, weights.tensor_f32(weight), weights.tensor_f32(bias));
}

Matrix layer_linear(const SiglipWeights& weights, std::size_t layer, std::string_view name, const Matrix& x) {
  return linear(x, layer_tensor(weights, layer, fmt::format("{}.weight", name)),
                layer_tensor(weights, layer, fmt::format("{}.bias", name)));
}

Matrix layer_norm_named(const SiglipWeights& weights, const Matrix& x, const std::string& prefix) {
  return layer_norm(x, weights.tensor_f32(prefix + ".weight"), weights.tensor_f32(prefix + ".bias"),
                    weights.config().layer_norm_eps);
}

}  // namespace

Matrix image_patches(const ipu_models::SiglipVisionConfig& config, std::span<const float> pixels) {
  const std::size_t c_count = config.num_channels, p = config.patch_size, image = config.image_size;
  const std::size_t grid = config.patch_grid();
  if (pixels.size() < c_count * image * image) {
    throw std::invalid_argument(
        fmt::format("the image has {} values, {} x {} x {} expected", pixels.size(), c_count, image, image));
  }
  Matrix patches(grid * grid, c_count * p * p);
  for (std::size_t gy = 0; gy < grid; ++gy) {
    for (std::size_t gx = 0; gx < grid; ++gx) {
      for (std::size_t c = 0; c < c_count; ++c) {
        for (std::size_t dy = 0; dy < p; ++dy) {
          for (std::size_t dx = 0; dx < p; ++dx) {
            const std::size_t y = p * gy + dy, x = p * gx + dx;
            patches.at(gy * grid + gx, (c * p + dy) * p + dx) = pixels[(c * image + y) * image + x];
          }
        }
      }
    }
  }
  return patches;
}

Matrix patch_and_position(const SiglipWeights& weights, std::span<const float> pixels) {
  Matrix embedded = linear_named(weights, image_patches(weights.config(), pixels),
                                 "vision_model.embeddings.patch_embedding.weight",
                                 "vision_model.embeddings.patch_embedding.bias");
  Matrix position(embedded.rows, embedded.cols,
                  tensor(weights, "vision_model.embeddings.position_embedding.weight"));
  add_in_place(embedded, position);
  return embedded;
}

EncoderLayerStages encoder_layer(const SiglipWeights& weights, std::size_t layer, const Matrix& input) {
  const float eps = weights.config().layer_norm_eps;
  EncoderLayerStages s;
  s.norm1 = layer_norm(input, layer_tensor(weights, layer, "layer_norm1.weight"),
                       layer_tensor(weights, layer, "layer_norm1.bias"), eps);
  s.query = layer_linear(weights, layer, "self_attn.q_proj", s.norm1);
  s.key = layer_linear(weights, layer, "self_attn.k_proj", s.norm1);
  s.value = layer_linear(weights, layer, "self_attn.v_proj", s.norm1);
  s.attention_heads = multi_head_attention(s.query, s.key, s.value, weights.config().num_attention_heads);
  s.attention_residual = layer_linear(weights, layer, "self_attn.out_proj", merge_heads(s.attention_heads));
  add_in_place(s.attention_residual, input);
  s.norm2 = layer_norm(s.attention_residual, layer_tensor(weights, layer, "layer_norm2.weight"),
                       layer_tensor(weights, layer, "layer_norm2.bias"), eps);
  s.mlp_gelu = gelu(layer_linear(weights, layer, "mlp.fc1", s.norm2));
  s.output = layer_linear(weights, layer, "mlp.fc2", s.mlp_gelu);
  add_in_place(s.output, s.attention_residual);
  return s;
}

Matrix post_layernorm(const SiglipWeights& weights, const Matrix& encoded) {
  return layer_norm_named(weights, encoded, "vision_model.post_layernorm");
}

std::vector<float> attention_pooling_head(const SiglipWeights& weights, const Matrix& normed) {
  const std::size_t h = weights.config().hidden_size;
  const std::vector<float> in_weight = tensor(weights, "vision_model.head.attention.in_proj_weight");
  const std::vector<float> in_bias = tensor(weights, "vision_model.head.attention.in_proj_bias");
  // Rows [part · H, (part + 1) · H) of the stacked in-projection.
  auto project = [&](const Matrix& x, std::size_t part) {
    std::span<const float> w(in_weight), b(in_bias);
    return linear(x, w.subspan(part * h * h, h * h), b.subspan(part * h, h));
  };
  const Matrix probe(1, h, tensor(weights, "vision_model.head.probe"));
  const std::vector<Matrix> heads = multi_head_attention(
      project(probe, 0), project(normed, 1), project(normed, 2), weights.config().num_attention_heads);
  Matrix residual = linear_named(weights, merge_heads(heads), "vision_model.head.attention.out_proj.weight",
                                 "vision_model.head.attention.out_proj.bias");
  const Matrix normed_residual = layer_norm_named(weights, residual, "vision_model.head.layernorm");
  Matrix pooled = linear_named(weights,
                               gelu(linear_named(weights, normed_residual, "vision_model.head.mlp.fc1.weight",
                                                 "vision_model.head.mlp.fc1.bias")),
                               "vision_model.head.mlp.fc2.weight", "vision_model.head.mlp.fc2.bias");
  add_in_place(pooled, residual);
  return pooled.values;
}

}  // namespace siglip_reference

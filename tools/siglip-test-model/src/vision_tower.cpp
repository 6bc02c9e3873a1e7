// The SigLIP vision tower in FP32 on the host, one function per stage.
#include "siglip_reference/vision_tower.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace siglip_reference {
namespace {

using ipu_models::SiglipWeights;

// The model's tensors as the (possibly faulty) reference reads them.
class Reader {
 public:
  // A Reader is built anew inside each stage function and holds only a reference. The weights must
  // outlive the call, which they do, since the stage's caller passes them in.
  Reader(const SiglipWeights& weights, ReferenceFault fault) : weights_(weights), fault_(fault) {}

  const SiglipWeights& weights() const { return weights_; }
  ReferenceFault fault() const { return fault_; }
  float eps() const { return weights_.config().layer_norm_eps; }

  // Returns a fresh FP32 copy of the named tensor. Any NaN or infinity stops the run with its
  // element index. This check runs before the fault is applied, so the error describes the stored
  // weights.
  std::vector<float> tensor(std::string_view name) const {
    std::vector<float> values = weights_.tensor_f32(name);
    if (auto bad = std::ranges::find_if(values, [](float v) { return !std::isfinite(v); });
        bad != values.end()) {
      throw std::invalid_argument(fmt::format("weight {} holds the non-finite value {} at element {}", name,
                                              *bad, bad - values.begin()));
    }
    apply_weight_fault(fault_, name, values);
    return values;
  }
  // Builds the tensor's full name through `layer_name` from the layer index and suffix, then reads
  // it like any other tensor.
  std::vector<float> layer_tensor(std::size_t layer, std::string_view suffix) const {
    return tensor(weights_.layer_name(layer, suffix));
  }
  // A linear layer's bias: zeros when the bias add is skipped.
  std::vector<float> bias(std::string_view name) const {
    std::vector<float> values = tensor(name);
    // Only biases read through `bias` are zeroed, which means linear layers and the pooling
    // in-projection. LayerNorm biases are read through `tensor` and stay as stored.
    if (fault_ == ReferenceFault::SkippedBiasAdd) std::ranges::fill(values, 0.0f);
    return values;
  }

  // A linear layer of the model by its weight and bias names.
  Matrix linear_named(const Matrix& x, std::string_view weight, std::string_view bias_name) const {
    return linear(x, tensor(weight), bias(bias_name));
  }
  Matrix layer_linear(std::size_t layer, std::string_view name, const Matrix& x) const {
    return linear_named(x, weights_.layer_name(layer, fmt::format("{}.weight", name)),
                        weights_.layer_name(layer, fmt::format("{}.bias", name)));
  }
  Matrix layer_norm_named(const Matrix& x, const std::string& prefix) const {
    return layer_norm(x, tensor(prefix + ".weight"), tensor(prefix + ".bias"), eps());
  }
  // Used only for the MLP activations of the encoder and the pooling head.
  Matrix activation(Matrix x) const {
    return fault_ == ReferenceFault::ReluForGelu ? relu(std::move(x)) : gelu(std::move(x));
  }
  // The final argument is false only under `UnscaledSoftmax`. All other faults get the normal
  // scaling.
  std::vector<Matrix> attention(const Matrix& q, const Matrix& k, const Matrix& v) const {
    return multi_head_attention(q, k, v, weights_.config().num_attention_heads,
                                fault_ != ReferenceFault::UnscaledSoftmax);
  }

 private:
  const SiglipWeights& weights_;
  ReferenceFault fault_;
};

}  // namespace

// Pixels are channel-major, [channels, image, image], and any values past that size are ignored.
// Patch rows go in raster order, gy·grid+gx, and each row is laid out [channel, dy, dx], matching
// the flattened patch-embedding weight. For example, with image 4, patch 2 and one channel, row 1
// column 3 takes pixel (y 1, x 3), which is index 7.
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

Matrix patch_and_position(const SiglipWeights& weights, std::span<const float> pixels, ReferenceFault fault) {
  const Reader read(weights, fault);
  Matrix embedded = read.linear_named(image_patches(weights.config(), pixels),
                                      "vision_model.embeddings.patch_embedding.weight",
                                      "vision_model.embeddings.patch_embedding.bias");
  // The position table is reused as a [sequence, hidden] matrix in the same row order as the
  // patches.
  Matrix position(embedded.rows, embedded.cols,
                  read.tensor("vision_model.embeddings.position_embedding.weight"));
  add_in_place(embedded, position);
  return embedded;
}

// A pre-norm layer: LayerNorm, then attention, then a residual add of the input; then LayerNorm,
// MLP, and a residual add of the attention result. Every intermediate is kept in `s`, so each
// stage can be compared on its own.
EncoderLayerStages encoder_layer(const SiglipWeights& weights, std::size_t layer, const Matrix& input,
                                 ReferenceFault fault) {
  const Reader read(weights, fault);
  EncoderLayerStages s;
  s.norm1 = layer_norm(input, read.layer_tensor(layer, "layer_norm1.weight"),
                       read.layer_tensor(layer, "layer_norm1.bias"), read.eps());
  s.query = read.layer_linear(layer, "self_attn.q_proj", s.norm1);
  s.key = read.layer_linear(layer, "self_attn.k_proj", s.norm1);
  s.value = read.layer_linear(layer, "self_attn.v_proj", s.norm1);
  s.attention_heads = read.attention(s.query, s.key, s.value);
  s.attention_residual = read.layer_linear(layer, "self_attn.out_proj", merge_heads(s.attention_heads));
  // The out-projection result becomes `attention_residual` once the layer's input is added.
  add_in_place(s.attention_residual, input);
  s.norm2 = layer_norm(s.attention_residual, read.layer_tensor(layer, "layer_norm2.weight"),
                       read.layer_tensor(layer, "layer_norm2.bias"), read.eps());
  s.mlp_gelu = read.activation(read.layer_linear(layer, "mlp.fc1", s.norm2));
  s.output = read.layer_linear(layer, "mlp.fc2", s.mlp_gelu);
  // The output is fc2's result plus `attention_residual`, not plus the layer input.
  add_in_place(s.output, s.attention_residual);
  return s;
}

Matrix post_layernorm(const SiglipWeights& weights, const Matrix& encoded, ReferenceFault fault) {
  return Reader(weights, fault).layer_norm_named(encoded, "vision_model.post_layernorm");
}

// One learned probe row queries every patch row, giving a single [1, hidden] output. The residual
// around the head's MLP is the attention output, not the probe.
std::vector<float> attention_pooling_head(const SiglipWeights& weights, const Matrix& normed,
                                          ReferenceFault fault) {
  const Reader read(weights, fault);
  const std::size_t h = weights.config().hidden_size;
  const std::vector<float> in_weight = read.tensor("vision_model.head.attention.in_proj_weight");
  const std::vector<float> in_bias = read.bias("vision_model.head.attention.in_proj_bias");
  // Rows [part · H, (part + 1) · H) of the stacked in-projection.
  auto project = [&](const Matrix& x, std::size_t part) {
    std::span<const float> w(in_weight), b(in_bias);
    return linear(x, w.subspan(part * h * h, h * h), b.subspan(part * h, h));
  };
  const Matrix probe(1, h, read.tensor("vision_model.head.probe"));
  const std::vector<Matrix> heads = read.attention(project(probe, 0), project(normed, 1), project(normed, 2));
  Matrix residual = read.linear_named(merge_heads(heads), "vision_model.head.attention.out_proj.weight",
                                      "vision_model.head.attention.out_proj.bias");
  const Matrix normed_residual = read.layer_norm_named(residual, "vision_model.head.layernorm");
  Matrix pooled =
      read.linear_named(read.activation(read.linear_named(normed_residual, "vision_model.head.mlp.fc1.weight",
                                                          "vision_model.head.mlp.fc1.bias")),
                        "vision_model.head.mlp.fc2.weight", "vision_model.head.mlp.fc2.bias");
  add_in_place(pooled, residual);
  return pooled.values;
}

}  // namespace siglip_reference

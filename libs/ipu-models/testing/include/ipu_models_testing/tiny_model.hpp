// Small SigLIP vision models for tests: a configuration, every weight tensor
// the weights reader checks (FP32, deterministic values), a model folder
// ("config.json" and "model.safetensors") and a reference-activation file
// with every stage the run program compares. Any later component can build
// and check its part of the network on such a model.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_models/siglip_config.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"

namespace ipu_models::testing {

// Image 56, patch 14 (a 4 x 4 grid, 16 rows per image), hidden 128, 2 heads,
// intermediate 256, 2 layers, 3 channels, eps 1e-6: small, yet valid for the
// planners (hidden a multiple of 64, heads dividing it, at least 12 rows).
SiglipVisionConfig tiny_config();

// A deterministic value in [-1, 1) for element `index` of the named tensor.
float deterministic_value(std::string_view tensor_name, std::size_t index);

// `count` values of the named tensor: deterministic_value scaled by `scale`
// and moved by `offset`.
std::vector<float> deterministic_values(std::string_view tensor_name, std::size_t count, float scale = 1.0f,
                                        float offset = 0.0f);

// Every model tensor the weights reader checks, in its checking order, FP32
// with deterministic values: LayerNorm weights near 1, biases and embeddings
// small, matrices scaled by 1/sqrt(input width).
std::vector<StoredTensor> siglip_model_tensors(const SiglipVisionConfig& config);

// The config.json text: {"model_type": "siglip", "vision_config": {every key}}.
std::string config_json(const SiglipVisionConfig& config);

// Writes folder/"config.json" and folder/"model.safetensors" (the folder is
// created). The second form writes the given tensors instead of the model's,
// for tests that break one.
void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config);
void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                        std::span<const StoredTensor> tensors);

// Every reference-activation stage of a one-image run, FP32 with
// deterministic values: "pixel_values" [1, C, I, I], "patch_and_position"
// [1, S, H], the layer-0 detail stages "encoder_layer_00_norm1", "_query",
// "_key", "_value", "_attention_heads" [1, heads, S, H/heads],
// "_attention_residual", "_norm2", "_mlp_gelu" [1, S, M], each layer's output
// "encoder_layer_{:02}" [1, S, H], "post_layernorm" [1, S, H] and
// "pooler_output" [1, H].
std::vector<StoredTensor> reference_activation_tensors(const SiglipVisionConfig& config);
void write_reference_activations(const std::filesystem::path& path, const SiglipVisionConfig& config);

}  // namespace ipu_models::testing

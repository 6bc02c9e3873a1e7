// SigLIP vision models for tests and the test-model tool: a configuration,
// every weight tensor the weights reader checks (FP32, values from a seeded
// deterministic generator), a model folder ("config.json" and
// "model.safetensors", written tensor by tensor so that a full-size model
// never sits in memory whole) and a placeholder reference-activation file
// with every stage the run program compares (shapes right, values
// arbitrary; tools/siglip-test-model computes the real ones). Any later
// component can build and check its part of the network on such a model.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The test-model tool's default, the main job's model: tiny_config with
// three layers, so that layers 1 and 2 can share one static template.
SiglipVisionConfig main_job_config();

// The so400m/14 (384 px) vision tower's configuration: image 384, patch 14,
// hidden 1152, 16 heads, intermediate 4304, 27 layers, 3 channels.
SiglipVisionConfig so400m_config();

// A deterministic value in [-1, 1) for element `index` of the named tensor,
// from the generator seed (seed 0 is the tests' default model).
float deterministic_value(std::string_view tensor_name, std::size_t index, std::uint64_t seed = 0);

// `count` values of the named tensor: deterministic_value scaled by `scale`
// and moved by `offset`.
std::vector<float> deterministic_values(std::string_view tensor_name, std::size_t count, float scale = 1.0f,
                                        float offset = 0.0f, std::uint64_t seed = 0);

// How one model tensor's values are made: deterministic_values(name,
// elements, scale, offset, seed).
struct WeightSpec {
  std::string name;
  std::vector<std::size_t> shape;
  float scale = 1.0f;
  float offset = 0.0f;

  std::size_t elements() const;
  std::vector<float> values(std::uint64_t seed) const;
};

// Every model tensor the weights reader checks, in its checking order, at
// scales like those of a trained model: LayerNorm weights 1 ± 0.1 and biases
// ± 0.5, linear biases ± 0.05, position embedding ± 0.5, the pooling probe
// ± sqrt(3) (unit variance), matrices uniform in ± 1/sqrt(input width) (so a
// layer keeps its activations at the same order of magnitude) except the
// query and key projections and the pooling head's in-projection, at
// ± sqrt(6)/sqrt(input width): attention logits with a standard deviation
// of about 2, sharp as a trained model's, not near-uniform.
std::vector<WeightSpec> siglip_weight_specs(const SiglipVisionConfig& config);

// The same tensors made, FP32 (all in memory: meant for small models).
std::vector<StoredTensor> siglip_model_tensors(const SiglipVisionConfig& config, std::uint64_t seed = 0);

// The config.json text: {"model_type": "siglip", "vision_config": {every key}}.
std::string config_json(const SiglipVisionConfig& config);

// Writes folder/"config.json" and folder/"model.safetensors" (the folder is
// created); the model's tensors are made one at a time while the file is
// written. The second form writes the given tensors instead of the model's,
// for tests that break one.
void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                        std::uint64_t seed = 0);
void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                        std::span<const StoredTensor> tensors);

// The input image of a one-image run, [1, C, I, I] values in [-1, 1) (the
// range of SigLIP's normalised pixels), from the seed.
std::vector<float> pixel_values(const SiglipVisionConfig& config, std::uint64_t seed = 0);

// Every reference-activation stage of a one-image run, FP32 with
// deterministic placeholder values (shapes only are meaningful): "pixel_values" [1, C, I, I],
// "patch_and_position" [1, S, H], the layer-0 detail stages "encoder_layer_00_norm1", "_query",
// "_key", "_value", "_attention_heads" [1, heads, S, H/heads],
// "_attention_residual", "_norm2", "_mlp_gelu" [1, S, M], each layer's output
// "encoder_layer_{:02}" [1, S, H], "post_layernorm" [1, S, H] and
// "pooler_output" [1, H].
std::vector<StoredTensor> reference_activation_tensors(const SiglipVisionConfig& config);
void write_reference_activations(const std::filesystem::path& path, const SiglipVisionConfig& config);

}  // namespace ipu_models::testing

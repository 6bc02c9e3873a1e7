// Deterministic small SigLIP models and reference activations for tests.
#include "ipu_models_testing/tiny_model.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "ipu_common/parallel.hpp"

namespace ipu_models::testing {
namespace {

std::size_t product(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

// LayerNorm biases are uniform in this +- range (trained models hold biases
// of this order; small ones would make a lost bias go unnoticed).
constexpr float kNormBiasScale = 0.5f;

// The query and key projections' gain. Uniform weights in +- g/sqrt(in) over
// unit-variance rows give projections of variance g^2/3 each, so the scaled
// attention logits q.k/sqrt(d) have a standard deviation of g^2/3 whatever
// the head width: sqrt(6) gives 2, the sharpness of a trained model's
// attention (a gain of 1 gives near-uniform attention, deaf to faults).
const float kAttentionGain = std::sqrt(6.0f);

// Collects how each model tensor is made.
class SpecList {
 public:
  void add(std::string name, std::vector<std::size_t> shape, float scale, float offset = 0.0f) {
    specs_.push_back({std::move(name), std::move(shape), scale, offset});
  }
  void norm(const std::string& prefix, std::size_t h) {
    add(prefix + ".weight", {h}, 0.1f, 1.0f);
    add(prefix + ".bias", {h}, kNormBiasScale);
  }
  // A linear layer stored as [out, in] with bias [out]; `gain` widens the
  // weights past the activation-keeping 1/sqrt(in).
  void linear(const std::string& weight, const std::string& bias, std::size_t out, std::size_t in,
              float gain = 1.0f) {
    add(weight, {out, in}, gain / std::sqrt(static_cast<float>(in)));
    add(bias, {out}, 0.05f);
  }
  std::vector<WeightSpec> take() { return std::move(specs_); }

 private:
  std::vector<WeightSpec> specs_;
};

// Placeholder tensors for the reference-activation stages.
class TensorList {
 public:
  void add(std::string name, std::vector<std::size_t> shape, float scale) {
    std::vector<float> values = deterministic_values(name, product(shape), scale);
    tensors_.push_back(f32_tensor(std::move(name), std::move(shape), values));
  }
  std::vector<StoredTensor> take() { return std::move(tensors_); }

 private:
  std::vector<StoredTensor> tensors_;
};

}  // namespace

SiglipVisionConfig tiny_config() {
  SiglipVisionConfig config;
  config.hidden_size = 128;
  config.image_size = 56;
  config.intermediate_size = 256;
  config.layer_norm_eps = 1e-6f;
  config.num_attention_heads = 2;
  config.num_channels = 3;
  config.num_hidden_layers = 2;
  config.patch_size = 14;
  return config;
}

SiglipVisionConfig main_job_config() {
  SiglipVisionConfig config = tiny_config();
  config.num_hidden_layers = 3;
  return config;
}

SiglipVisionConfig so400m_config() {
  SiglipVisionConfig config;
  config.hidden_size = 1152;
  config.image_size = 384;
  config.intermediate_size = 4304;
  config.layer_norm_eps = 1e-6f;
  config.num_attention_heads = 16;
  config.num_channels = 3;
  config.num_hidden_layers = 27;
  config.patch_size = 14;
  return config;
}

namespace {

// FNV-1a over the name, moved by the seed (seed 0 leaves it).
std::uint64_t name_hash(std::string_view tensor_name, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : tensor_name) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (seed * 0xd6e8feb86659fd93ull);
}

// A SplitMix64 step over (name hash, index): 24 random bits mapped onto [-1, 1).
float hashed_value(std::uint64_t hash, std::size_t index) {
  std::uint64_t z = hash + 0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(index) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<float>(static_cast<std::int64_t>(z >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
}

}  // namespace

float deterministic_value(std::string_view tensor_name, std::size_t index, std::uint64_t seed) {
  return hashed_value(name_hash(tensor_name, seed), index);
}

std::vector<float> deterministic_values(std::string_view tensor_name, std::size_t count, float scale,
                                        float offset, std::uint64_t seed) {
  // Every element depends only on its index: chunks are made in parallel
  // (a full-size model has 400 million values).
  constexpr std::size_t kChunk = 1 << 16;
  const std::uint64_t hash = name_hash(tensor_name, seed);
  std::vector<float> values(count);
  ipu_common::parallel_for_index((count + kChunk - 1) / kChunk, [&](std::size_t chunk) {
    const std::size_t end = std::min(count, (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) values[i] = offset + scale * hashed_value(hash, i);
  });
  return values;
}

std::size_t WeightSpec::elements() const { return product(shape); }

std::vector<float> WeightSpec::values(std::uint64_t seed) const {
  return deterministic_values(name, elements(), scale, offset, seed);
}

std::vector<WeightSpec> siglip_weight_specs(const SiglipVisionConfig& config) {
  const std::size_t h = config.hidden_size, m = config.intermediate_size;
  const std::size_t c = config.num_channels, p = config.patch_size;
  SpecList list;
  list.add("vision_model.embeddings.patch_embedding.weight", {h, c, p, p},
           1.0f / std::sqrt(static_cast<float>(c * p * p)));
  list.add("vision_model.embeddings.patch_embedding.bias", {h}, 0.05f);
  // Positions weigh about as much as the patches' embeddings (standard
  // deviation about 0.3 for pixels in [-1, 1)).
  list.add("vision_model.embeddings.position_embedding.weight", {config.sequence_length(), h}, 0.5f);
  for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
    const std::string prefix = fmt::format("vision_model.encoder.layers.{}", layer);
    list.norm(prefix + ".layer_norm1", h);
    list.norm(prefix + ".layer_norm2", h);
    for (std::string_view projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      std::string base = fmt::format("{}.self_attn.{}", prefix, projection);
      const bool logits = projection == "q_proj" || projection == "k_proj";
      list.linear(base + ".weight", base + ".bias", h, h, logits ? kAttentionGain : 1.0f);
    }
    list.linear(prefix + ".mlp.fc1.weight", prefix + ".mlp.fc1.bias", m, h);
    list.linear(prefix + ".mlp.fc2.weight", prefix + ".mlp.fc2.bias", h, m);
  }
  list.norm("vision_model.post_layernorm", h);
  // A unit-variance probe through the stacked in-projection at the attention
  // gain: the probe's logits over the rows are as sharp as the encoder's.
  list.add("vision_model.head.probe", {1, 1, h}, std::sqrt(3.0f));
  list.linear("vision_model.head.attention.in_proj_weight", "vision_model.head.attention.in_proj_bias", 3 * h,
              h, kAttentionGain);
  list.linear("vision_model.head.attention.out_proj.weight", "vision_model.head.attention.out_proj.bias", h,
              h);
  list.norm("vision_model.head.layernorm", h);
  list.linear("vision_model.head.mlp.fc1.weight", "vision_model.head.mlp.fc1.bias", m, h);
  list.linear("vision_model.head.mlp.fc2.weight", "vision_model.head.mlp.fc2.bias", h, m);
  return list.take();
}

std::vector<StoredTensor> siglip_model_tensors(const SiglipVisionConfig& config, std::uint64_t seed) {
  std::vector<StoredTensor> tensors;
  for (const WeightSpec& spec : siglip_weight_specs(config)) {
    tensors.push_back(f32_tensor(spec.name, spec.shape, spec.values(seed)));
  }
  return tensors;
}

std::string config_json(const SiglipVisionConfig& config) {
  nlohmann::ordered_json vision = {
      {"hidden_size", config.hidden_size},
      {"image_size", config.image_size},
      {"intermediate_size", config.intermediate_size},
      // The shortest decimal form of the float ("1e-06", not 9.99999997e-07).
      {"layer_norm_eps", std::stod(fmt::format("{}", config.layer_norm_eps))},
      {"num_attention_heads", config.num_attention_heads},
      {"num_channels", config.num_channels},
      {"num_hidden_layers", config.num_hidden_layers},
      {"patch_size", config.patch_size},
  };
  nlohmann::ordered_json root = {{"model_type", "siglip"}, {"vision_config", vision}};
  return root.dump(2) + "\n";
}

void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                        std::uint64_t seed) {
  std::vector<PendingTensor> pending;
  for (WeightSpec& spec : siglip_weight_specs(config)) {
    const std::size_t bytes = spec.elements() * 4;
    pending.push_back({spec.name, "F32", spec.shape, bytes,
                       [spec, seed] { return f32_tensor(spec.name, spec.shape, spec.values(seed)).data; }});
  }
  // The weights first: a failure leaves no config.json claiming a model.
  std::filesystem::create_directories(folder);
  write_safetensors_streamed(folder / "model.safetensors", pending);
  std::string text = config_json(config);
  write_file(folder / "config.json", std::as_bytes(std::span(text)));
}

void write_model_folder(const std::filesystem::path& folder, const SiglipVisionConfig& config,
                        std::span<const StoredTensor> tensors) {
  std::filesystem::create_directories(folder);
  std::string text = config_json(config);
  write_file(folder / "config.json", std::as_bytes(std::span(text)));
  write_safetensors(folder / "model.safetensors", tensors);
}

std::vector<float> pixel_values(const SiglipVisionConfig& config, std::uint64_t seed) {
  const std::size_t count = config.num_channels * config.image_size * config.image_size;
  return deterministic_values("pixel_values", count, 1.0f, 0.0f, seed);
}

std::vector<StoredTensor> reference_activation_tensors(const SiglipVisionConfig& config) {
  const std::size_t h = config.hidden_size, m = config.intermediate_size, s = config.sequence_length();
  const std::size_t heads = config.num_attention_heads;
  const std::size_t image = config.image_size, c = config.num_channels;
  TensorList list;
  list.add("pixel_values", {1, c, image, image}, 1.0f);
  list.add("patch_and_position", {1, s, h}, 1.0f);
  for (std::string_view stage : {"norm1", "query", "key", "value"}) {
    list.add(fmt::format("encoder_layer_00_{}", stage), {1, s, h}, 1.0f);
  }
  list.add("encoder_layer_00_attention_heads", {1, heads, s, heads == 0 ? 0 : h / heads}, 1.0f);
  list.add("encoder_layer_00_attention_residual", {1, s, h}, 1.0f);
  list.add("encoder_layer_00_norm2", {1, s, h}, 1.0f);
  list.add("encoder_layer_00_mlp_gelu", {1, s, m}, 1.0f);
  for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
    list.add(fmt::format("encoder_layer_{:02}", layer), {1, s, h}, 1.0f);
  }
  list.add("post_layernorm", {1, s, h}, 1.0f);
  list.add("pooler_output", {1, h}, 1.0f);
  return list.take();
}

void write_reference_activations(const std::filesystem::path& path, const SiglipVisionConfig& config) {
  write_safetensors(path, reference_activation_tensors(config));
}

}  // namespace ipu_models::testing

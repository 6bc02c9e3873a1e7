// Opening and checking a SigLIP vision model folder.
#include "ipu_models/siglip_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_models/model_error.hpp"

namespace ipu_models {
namespace {

// Log target for messages from this reader.
constexpr std::string_view kTarget = "ipu_models";

// Layer 3 gives "vision_model.encoder.layers.3".
std::string layer_prefix(std::size_t layer) { return fmt::format("vision_model.encoder.layers.{}", layer); }

}  // namespace

// Checks nothing; open calls validate before it hands out an instance.
SiglipWeights::SiglipWeights(SiglipVisionConfig config, TensorArchive archive)
    : config_(config), archive_(std::move(archive)) {}

// The config is read first, so a bad config.json is reported before the archive is mapped. After
// that comes the archive's header check, then the shape check against the config. Any failure
// throws, so no unchecked instance is returned.
SiglipWeights SiglipWeights::open(const std::filesystem::path& folder) {
  SiglipVisionConfig config = SiglipConfigFile::read(folder / "config.json").vision_config;
  SiglipWeights weights(config, TensorArchive::open(folder / "model.safetensors"));
  weights.validate();
  ipu_common::log::info(kTarget, "loaded SigLIP vision weight index",
                        {{"image_size", config.image_size},
                         {"patch_size", config.patch_size},
                         {"sequence_length", weights.sequence_length()},
                         {"hidden_size", config.hidden_size},
                         {"layers", config.num_hidden_layers},
                         {"heads", config.num_attention_heads}});
  return weights;
}

std::vector<float> SiglipWeights::tensor_f32(std::string_view name) const {
  return archive_.tensor_f32(name);
}

// Valid layers run from 0 to num_hidden_layers - 1. With 2 layers, layer 2 throws, and layer 1
// with suffix "mlp.fc1.weight" gives "vision_model.encoder.layers.1.mlp.fc1.weight".
std::string SiglipWeights::layer_name(std::size_t layer, std::string_view suffix) const {
  if (layer >= config_.num_hidden_layers) {
    throw ModelError::invalid(
        fmt::format("encoder layer {} is outside 0..{}", layer, config_.num_hidden_layers));
  }
  return fmt::format("{}.{}", layer_prefix(layer), suffix);
}

// An absent name throws through the archive's look-up. The comparison also covers rank, so [h]
// does not match [1, h].
void SiglipWeights::require_shape(std::string_view name, std::span<const std::size_t> expected) const {
  std::vector<std::size_t> shape = archive_.tensor_shape(name);
  if (!std::ranges::equal(shape, expected)) {
    throw ModelError::invalid(fmt::format("{} has shape {}, expected {}", name, shape, expected));
  }
}

// Only names and shapes are checked here; data types are checked later when tensor_f32 decodes a
// tensor. Each require_shape call makes the archive parse its header again.
void SiglipWeights::validate() const {
  const std::size_t h = config_.hidden_size;
  const std::size_t m = config_.intermediate_size;
  const std::size_t c = config_.num_channels;
  const std::size_t p = config_.patch_size;
  // These checks run before any shape is built from the values. Heads must divide hidden size: 128
  // with 2 heads gives 64 per head, while 128 with 3 heads is rejected.
  if (config_.image_size == 0 || p == 0 || h == 0 || config_.num_hidden_layers == 0 ||
      config_.num_attention_heads == 0 || h % config_.num_attention_heads != 0) {
    throw ModelError::invalid(
        "vision dimensions and layer counts must be positive and heads must divide hidden size");
  }
  // A convolution kernel of shape [h, c, p, p]; the tiny model has [128, 3, 14, 14].
  require_shape("vision_model.embeddings.patch_embedding.weight", {h, c, p, p});
  require_shape("vision_model.embeddings.patch_embedding.bias", {h});
  // One row per patch position: [16, 128] for the tiny model, [729, 1152] for so400m.
  require_shape("vision_model.embeddings.position_embedding.weight", {sequence_length(), h});
  // A weight of shape [h, 0, p, p] passes the shape check above, so zero channels are rejected
  // here, after the tensor is known to exist.
  if (c == 0) throw ModelError::invalid("patch projection is empty");

  // Each layer holds 16 tensors: two LayerNorms, four attention projections and two MLP layers,
  // each with a weight and a bias.
  for (std::size_t layer = 0; layer < config_.num_hidden_layers; ++layer) {
    const std::string prefix = layer_prefix(layer);
    for (std::string_view norm : {"layer_norm1", "layer_norm2"}) {
      require_shape(fmt::format("{}.{}.weight", prefix, norm), {h});
      require_shape(fmt::format("{}.{}.bias", prefix, norm), {h});
    }
    for (std::string_view projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      require_shape(fmt::format("{}.self_attn.{}.weight", prefix, projection), {h, h});
      require_shape(fmt::format("{}.self_attn.{}.bias", prefix, projection), {h});
    }
    require_shape(fmt::format("{}.mlp.fc1.weight", prefix), {m, h});
    require_shape(fmt::format("{}.mlp.fc1.bias", prefix), {m});
    require_shape(fmt::format("{}.mlp.fc2.weight", prefix), {h, m});
    require_shape(fmt::format("{}.mlp.fc2.bias", prefix), {h});
  }

  // The pooling head's in-projection stacks its query, key and value rows, so it has 3 * h rows:
  // 384 when h is 128.
  const std::size_t h3 = ipu_common::value_or_overflow(
      ipu_common::checked_mul<std::size_t>(3, h), "attention pooling projection rows",
      [](std::string msg) { return ModelError::invalid(std::move(msg)); });
  require_shape("vision_model.post_layernorm.weight", {h});
  require_shape("vision_model.post_layernorm.bias", {h});
  // A single learned query vector for the pooling attention.
  require_shape("vision_model.head.probe", {1, 1, h});
  require_shape("vision_model.head.attention.in_proj_weight", {h3, h});
  require_shape("vision_model.head.attention.in_proj_bias", {h3});
  require_shape("vision_model.head.attention.out_proj.weight", {h, h});
  require_shape("vision_model.head.attention.out_proj.bias", {h});
  require_shape("vision_model.head.layernorm.weight", {h});
  require_shape("vision_model.head.layernorm.bias", {h});
  require_shape("vision_model.head.mlp.fc1.weight", {m, h});
  require_shape("vision_model.head.mlp.fc1.bias", {m});
  require_shape("vision_model.head.mlp.fc2.weight", {h, m});
  require_shape("vision_model.head.mlp.fc2.bias", {h});
}

}  // namespace ipu_models

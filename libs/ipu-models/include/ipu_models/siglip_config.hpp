// The vision configuration of a SigLIP model, read from the "vision_config"
// object of a model folder's "config.json". The weights reader checks the
// weights against it; the model builder and the run program size the network
// from it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace ipu_models {

struct SiglipVisionConfig {
  std::size_t hidden_size = 0;
  std::size_t image_size = 0;
  std::size_t intermediate_size = 0;
  float layer_norm_eps = 1e-6f;
  std::size_t num_attention_heads = 0;
  std::size_t num_channels = 3;
  std::size_t num_hidden_layers = 0;
  std::size_t patch_size = 0;

  // Patches per image side: image_size div patch_size (a remainder is
  // ignored). patch_size must be non-zero (SiglipWeights::validate checks it).
  std::size_t patch_grid() const noexcept;
  // Patch tokens per image: patch_grid squared (there is no class token).
  // Throws ModelError (Invalid, "sequence length overflow") when it does not
  // fit.
  std::size_t sequence_length() const;

  friend bool operator==(const SiglipVisionConfig&, const SiglipVisionConfig&) = default;
};

// The whole "config.json": one JSON object whose "vision_config" key holds
// the vision configuration; every other key is ignored.
struct SiglipConfigFile {
  SiglipVisionConfig vision_config;

  // Parses the text of a config.json. Throws ModelError (Json) for malformed
  // JSON, a key given twice, a missing required key (checked in the order
  // hidden_size, image_size, intermediate_size, num_attention_heads,
  // num_hidden_layers, patch_size) or a value of the wrong type. Sizes must
  // be non-negative JSON integers; layer_norm_eps may be any number.
  static SiglipConfigFile parse(std::string_view text);
  // Reads and parses a config.json file; a file that cannot be read is Io.
  static SiglipConfigFile read(const std::filesystem::path& path);
};

}  // namespace ipu_models

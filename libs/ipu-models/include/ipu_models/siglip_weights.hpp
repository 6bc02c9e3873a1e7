// SiglipWeights: an opened SigLIP vision model folder ("config.json" and
// "model.safetensors"), checked so that every tensor the model builder reads
// is present with the shape its configuration implies. The run program opens
// it once and keeps it for the whole build; the encoder layer builder, the
// LayerNorm pushers, the post-LayerNorm and the attention pooling head borrow
// it and read tensors by name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_models/siglip_config.hpp"
#include "ipu_models/tensor_archive.hpp"

namespace ipu_models {

class SiglipWeights {
 public:
  // Reads folder/"config.json", maps folder/"model.safetensors", runs
  // validate and logs "loaded SigLIP vision weight index". Throws ModelError:
  // Io (a file cannot be read or mapped), Json (config.json), SafeTensors
  // (a malformed archive or a missing tensor) or Invalid.
  static SiglipWeights open(const std::filesystem::path& folder);

  // Pairs a configuration with an archive without checking them.
  SiglipWeights(SiglipVisionConfig config, TensorArchive archive);

  const SiglipVisionConfig& config() const noexcept { return config_; }
  const TensorArchive& archive() const noexcept { return archive_; }

  // The named tensor as 32-bit floats (see TensorArchive::tensor_f32).
  std::vector<float> tensor_f32(std::string_view name) const;
  // "vision_model.encoder.layers.{layer}.{suffix}"; Invalid "encoder layer
  // {layer} is outside 0..{num_hidden_layers}" for a layer past the last.
  std::string layer_name(std::size_t layer, std::string_view suffix) const;
  // Patches per image side, and patch tokens per image (its square).
  std::size_t patch_grid() const noexcept { return config_.patch_grid(); }
  std::size_t sequence_length() const { return config_.sequence_length(); }

  // Succeeds when the tensor has exactly the expected dimensions; Invalid
  // "{name} has shape [..], expected [..]" otherwise; a malformed archive or
  // a missing tensor is the archive's SafeTensors error.
  void require_shape(std::string_view name, std::span<const std::size_t> expected) const;
  void require_shape(std::string_view name, std::initializer_list<std::size_t> expected) const {
    require_shape(name, std::span<const std::size_t>(expected.begin(), expected.size()));
  }

  // Checks the configuration (positive sizes, heads dividing the hidden
  // size), then the shape of every tensor the builder reads: the patch and
  // position embeddings, each encoder layer's tensors in layer order, then
  // the post-LayerNorm and the attention pooling head. The first failure is
  // thrown. Element types are checked only when a tensor is read.
  void validate() const;

 private:
  SiglipVisionConfig config_;
  TensorArchive archive_;
};

}  // namespace ipu_models

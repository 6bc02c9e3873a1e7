// Fuzzes the safetensors reader: any byte string either opens as an archive
// whose every tensor can be looked up and read, or fails with ModelError.
// The archive is also checked as the weights of a tiny model.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipu_models/model_error.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* first = reinterpret_cast<const std::byte*>(data);
  std::vector<std::byte> bytes(first, first + size);
  try {
    ipu_models::TensorArchive archive = ipu_models::TensorArchive::from_bytes(std::move(bytes));
    for (const std::string& name : archive.tensor_names()) {
      archive.tensor_shape(name);
      archive.tensor_dtype(name);
      try {
        archive.tensor_f32(name);
      } catch (const ipu_models::ModelError&) {
      }
    }
    ipu_models::SiglipVisionConfig config;
    config.hidden_size = 2;
    config.image_size = 2;
    config.intermediate_size = 4;
    config.num_attention_heads = 1;
    config.num_channels = 1;
    config.num_hidden_layers = 1;
    config.patch_size = 1;
    ipu_models::SiglipWeights(config, std::move(archive)).validate();
  } catch (const ipu_models::ModelError&) {
  }
  return 0;
}

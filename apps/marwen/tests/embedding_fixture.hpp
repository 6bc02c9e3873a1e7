// Models for the patch embedding and finite-check tests, held in memory: the
// three embedding tensors of a configuration (all the embedding reads, so
// even the so400m size stays small) and a reference file with "pixel_values".
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "marwen/run_sizes.hpp"

namespace marwen::test {

inline constexpr const char* kPatchWeight = "vision_model.embeddings.patch_embedding.weight";
inline constexpr const char* kPatchBias = "vision_model.embeddings.patch_embedding.bias";
inline constexpr const char* kPosition = "vision_model.embeddings.position_embedding.weight";

inline ipu_models::testing::StoredTensor values_tensor(std::string name, std::vector<std::size_t> shape) {
  std::size_t count = 1;
  for (const std::size_t d : shape) count *= d;
  const auto values = ipu_models::testing::deterministic_values(name, count);
  return ipu_models::testing::f32_tensor(std::move(name), std::move(shape), values);
}

inline ipu_models::TensorArchive archive_of(const std::vector<ipu_models::testing::StoredTensor>& tensors) {
  return ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors));
}

// The embedding tensors only; `position_rows` overrides S (a short tensor).
inline ipu_models::SiglipWeights embedding_weights(const ipu_models::SiglipVisionConfig& c,
                                                   std::size_t position_rows = 0) {
  const std::size_t s = position_rows != 0 ? position_rows : c.sequence_length();
  return ipu_models::SiglipWeights(
      c,
      archive_of({values_tensor(kPatchWeight, {c.hidden_size, c.num_channels, c.patch_size, c.patch_size}),
                  values_tensor(kPatchBias, {c.hidden_size}), values_tensor(kPosition, {s, c.hidden_size})}));
}

// "pixel_values" [1, C, I, I], or `count` values when given.
inline ipu_models::TensorArchive pixel_reference(const ipu_models::SiglipVisionConfig& c,
                                                 std::size_t count = 0) {
  if (count != 0) return archive_of({values_tensor("pixel_values", {count})});
  return archive_of({values_tensor("pixel_values", {1, c.num_channels, c.image_size, c.image_size})});
}

inline ipu_models::SiglipVisionConfig so400m_config() { return ipu_models::testing::so400m_config(); }

inline RunSizes sizes_of(const ipu_models::SiglipVisionConfig& c, std::uint16_t batch) {
  RunSizes s;
  s.sequence_length = static_cast<std::uint16_t>(c.sequence_length());
  s.batch_size = batch;
  s.rows = static_cast<std::uint16_t>(s.sequence_length * batch);
  s.hidden_size = static_cast<std::uint16_t>(c.hidden_size);
  const std::size_t inner = c.num_channels * c.patch_size * c.patch_size;
  s.patch_inner_dimension = static_cast<std::uint16_t>((inner + 63) / 64 * 64);
  return s;
}

}  // namespace marwen::test

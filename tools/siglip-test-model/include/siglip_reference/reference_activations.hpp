// The reference-activation file of a one-image run, computed by the FP32
// host vision tower: every stage the run program compares, under the names
// and shapes it looks up, and the raw FP16 encoder output the MAP-only road
// can take as its input file.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "siglip_reference/host_ops.hpp"
#include "siglip_reference/reference_faults.hpp"

namespace siglip_reference {

struct ReferenceActivations {
  // In file order: "pixel_values" [1, C, I, I], "patch_and_position"
  // [1, S, H], layer 0's "encoder_layer_00_norm1", "_query", "_key",
  // "_value" [1, S, H], "_attention_heads" [1, heads, S, H / heads],
  // "_attention_residual", "_norm2" [1, S, H], "_mlp_gelu" [1, S, M], each
  // layer's output "encoder_layer_{:02}" [1, S, H], "post_layernorm"
  // [1, S, H] and "pooler_output" [1, H]; all F32.
  std::vector<ipu_models::testing::StoredTensor> stages;
  // The last encoder layer's output [S, H] (the post-LayerNorm's input).
  Matrix encoder_output;
};

// Runs the whole tower on the image (C x I x I values), with the test fault
// if one is given. Throws ipu_models::ModelError for a tensor that cannot be
// read, std::invalid_argument for an image that is too short or a weight
// that is not finite, and std::runtime_error naming the stage when a result
// is not finite (a reference that could never be matched).
ReferenceActivations compute_reference_activations(const ipu_models::SiglipWeights& weights,
                                                   std::span<const float> pixels,
                                                   ReferenceFault fault = ReferenceFault::None);

// Writes the matrix as IEEE binary16 values (rounded to nearest even),
// little-endian, row after row, nothing else (created or truncated). Throws
// std::runtime_error when the file cannot be written.
void write_f16_matrix(const std::filesystem::path& path, const Matrix& matrix);

}  // namespace siglip_reference

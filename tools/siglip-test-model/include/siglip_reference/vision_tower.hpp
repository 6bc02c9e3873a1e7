// The SigLIP vision tower computed on the host in FP32, stage by stage, from
// an opened model folder (every stage can take a test fault, see
// reference_faults.hpp; a weight that is not finite stops it with
// std::invalid_argument naming the tensor): patch embedding with learned positions, pre-norm
// encoder layers (attention, then the tanh-GeLU MLP, each around a residual
// add), the post-LayerNorm and the attention pooling head. The test-model
// tool writes every stage the run program compares into the
// reference-activation file.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ipu_models/siglip_config.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "siglip_reference/host_ops.hpp"
#include "siglip_reference/reference_faults.hpp"

namespace siglip_reference {

// The image (C x I x I values, channel-major, then rows, then columns) cut
// into patches: row p = gy · G + gx is the patch at grid row gy and column
// gx, column k = (c · P + dy) · P + dx its pixel (c, P·gy + dy, P·gx + dx),
// the order of the patch-embedding weight [H, C, P, P]. Pixels past the last
// whole patch are not used. Throws std::invalid_argument for a short image.
Matrix image_patches(const ipu_models::SiglipVisionConfig& config, std::span<const float> pixels);

// The encoder input [S, H]: each patch through the patch embedding (weight
// and bias) plus the learned position embedding of its place.
Matrix patch_and_position(const ipu_models::SiglipWeights& weights, std::span<const float> pixels,
                          ReferenceFault fault = ReferenceFault::None);

// Every intermediate of one encoder layer, in the order they are computed.
struct EncoderLayerStages {
  Matrix norm1;                         // layer_norm1(input)
  Matrix query, key, value;             // the three projections of norm1
  std::vector<Matrix> attention_heads;  // each head's attention output [S, H / heads]
  Matrix attention_residual;            // input + out_proj(merged heads)
  Matrix norm2;                         // layer_norm2(attention_residual)
  Matrix mlp_gelu;                      // gelu(fc1(norm2)) [S, M]
  Matrix output;                        // attention_residual + fc2(mlp_gelu)
};

EncoderLayerStages encoder_layer(const ipu_models::SiglipWeights& weights, std::size_t layer,
                                 const Matrix& input, ReferenceFault fault = ReferenceFault::None);

// The final LayerNorm of the encoder output.
Matrix post_layernorm(const ipu_models::SiglipWeights& weights, const Matrix& encoded,
                      ReferenceFault fault = ReferenceFault::None);

// The attention pooling head: the learned probe attends over the rows of the
// post-LayerNorm output (in-projection rows 0..H query, H..2H key, 2H..3H
// value), through the output projection; that is the residual, which goes
// through the head's LayerNorm and MLP and is added to the MLP's output. The
// pooled vector of H values.
std::vector<float> attention_pooling_head(const ipu_models::SiglipWeights& weights, const Matrix& normed,
                                          ReferenceFault fault = ReferenceFault::None);

}  // namespace siglip_reference

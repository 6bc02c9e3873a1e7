// The patch embedding: the first stage of the vision tower, built by the run
// program itself on a fresh 1472-tile schedule. One blocked FP16 GEMM over the
// image patches, one compute phase that adds the patch bias and the learned
// position embedding in place ("add_f16" per output block against a bias
// block of its own), and the relayout of the GEMM's output blocks into the
// A16 row shards the first encoder layer reads. Its three host tensors
// ("patches", "patch_weight", "position_bias") travel with every
// invocation's inputs. The row-block search builds it once per row block it
// tries; the encoder graph is assembled on the accepted build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "marwen/run_sizes.hpp"

namespace marwen {

struct PatchEmbeddingPlan {
  // The patch GEMM's plan; its schedule also holds the bias-and-position
  // phase and the relayout.
  ipu_compiler::BlockedGemmPlan plan;
  // Inputs "patches", "patch_weight", "position_bias", in that order; no weights.
  ipu_runtime::siglip::HostTensorSet host_tensors;
  // R rows x H columns in the A16 row-shard layout: the first layer's input.
  std::vector<ipu_compiler::rowwise::RowShardPlacement> output_shards;
};

// The sizes that the element formulas of the host tensors read.
struct PatchGeometry {
  std::size_t sequence_length = 0;  // S = G x G
  std::size_t grid = 0;             // G = I / P
  std::size_t channels = 0;         // C
  std::size_t patch_size = 0;       // P
  std::size_t image_size = 0;       // I
  std::size_t hidden_size = 0;      // H
  std::size_t inner = 0;            // K0 = C x P x P

  static PatchGeometry of(const ipu_models::SiglipVisionConfig& config);
};

// Index into "pixel_values" (channel-major, then rows, then columns of the
// image) of element (row, k) of "patches"; none for the padding columns
// k >= K0. Every image of the batch is the same image: row mod S is the patch.
std::optional<std::size_t> patch_pixel_index(const PatchGeometry& g, std::size_t row, std::size_t k);

// Index into the flat [H, C, P, P] patch weight of element (k, n) of
// "patch_weight": n x K0 + k; none for the padding rows k >= K0.
std::optional<std::size_t> patch_weight_index(const PatchGeometry& g, std::size_t k, std::size_t n);

// Index into the [S, H] position embedding of element (row, n) of
// "position_bias": (row mod S) x H + n (the bias adds bias[n]).
std::size_t position_index(const PatchGeometry& g, std::size_t row, std::size_t n);

// Where the relayout of the embedding output starts: the largest end of the
// Home records at or above 0x88000, rounded up to 32 bytes; 0x88000 when
// there is none.
std::uint32_t relayout_base(const ipu_compiler::AllocationStore& allocations);

// Builds the patch embedding for `row_block` with sizes.rows rows and
// sizes.patch_inner_dimension inner columns. Every failure is the failing
// operation's own error (the run stops on it): a sequence length above 16
// bits or a source tensor shorter than the elements read is a RunError.
PatchEmbeddingPlan plan_patch_embedding(const ipu_models::SiglipWeights& weights,
                                        const ipu_models::TensorArchive& reference, const RunSizes& sizes,
                                        std::uint16_t row_block);

}  // namespace marwen

// The sizes of a run and the layer selection, read at the start of the full
// road (and, for the sizes, of the MAP-only road): sequence length, batch
// size, flattened row count, hidden size and patch inner dimension (all 16
// bits, as the planners take them), the default and explicit GEMM row block,
// and the layer count with the full-model and post-norm-only switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "marwen/environment.hpp"

namespace marwen {

// The model configuration values the run configuration needs (the vision
// configuration of the opened model).
struct ModelDimensions {
  std::uint64_t hidden_size = 0;
  std::uint64_t image_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_channels = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t patch_size = 0;
};

enum class Road { Full, MapOnly };

struct RunSizes {
  std::uint16_t sequence_length = 0;        // S = (image_size / patch_size)^2
  std::uint16_t batch_size = 0;             // B, IPU_SIGLIP_BATCH_SIZE
  std::uint16_t rows = 0;                   // R = B x S
  std::uint16_t hidden_size = 0;            // H
  std::uint16_t patch_inner_dimension = 0;  // K = C x P x P rounded up to 64 (full road only, else 0)

  friend bool operator==(const RunSizes&, const RunSizes&) = default;
};

// Checks S, reads IPU_SIGLIP_BATCH_SIZE (default 1), then checks B, R, K (full
// road only) and H in that order. Stops with "SigLIP batch size exceeds u16",
// "SigLIP flattened row count exceeds u16" or a conversion failure.
RunSizes read_run_sizes(const Environment& env, const ModelDimensions& model, Road road);

// The patch-embedding GEMM's row block (rows R, inner K, inner block 64,
// columns H, output block 64, 1472 tiles, F16); none stops the run.
std::uint16_t default_row_block(const RunSizes& sizes);

// IPU_SIGLIP_ROW_BLOCK_ROWS: absent when unset or not UTF-8 (the row-block
// search runs); otherwise a 16-bit decimal (optional "+") that fixes it.
std::optional<std::uint16_t> explicit_row_block(const Environment& env);

struct LayerSelection {
  std::size_t layer_count = 1;  // L, 1..num_hidden_layers
  bool full_model = false;
  bool post_norm_only = false;
};

// IPU_SIGLIP_LAYER_COUNT (default 1) and its range check, IPU_SIGLIP_FULL_MODEL,
// IPU_SIGLIP_POST_NORM_ONLY, then "full-model execution requires every encoder
// layer" when the full model is asked for with fewer layers.
LayerSelection read_layer_selection(const Environment& env, std::uint64_t num_hidden_layers);

}  // namespace marwen

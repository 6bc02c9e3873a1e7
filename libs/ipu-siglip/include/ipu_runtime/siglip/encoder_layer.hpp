// One pre-norm SigLIP encoder layer for a whole batch of images, appended to
// a schedule: first LayerNorm, fused QKV projection with bias, flash
// attention, attention output projection with bias, the attention residual
// fused with the second LayerNorm, MLP up projection with bias and GeLU, MLP
// down projection with bias and the final residual add, which is always the
// schedule's last two phases (the run program folds it into the next layer's
// first LayerNorm). The layer's weights and biases join the host tensor set.
// The run program calls it once per layer and for its probe layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "ipu_runtime/siglip/linear_precision.hpp"

namespace ipu_runtime::siglip {

// The precisions of the four projections of one layer.
struct SiglipEncoderPrecision {
  SiglipLinearPrecision qkv;
  SiglipLinearPrecision attention_output;
  SiglipLinearPrecision mlp_up;
  SiglipLinearPrecision mlp_down;
  friend bool operator==(const SiglipEncoderPrecision&, const SiglipEncoderPrecision&) = default;
};

// Block-shape settings of the layer's GEMMs and attention; 0 means "not set".
struct SiglipEncoderTuning {
  std::uint16_t gemm_row_block_rows = 0;
  std::uint16_t qkv_row_block_rows = 0;
  std::uint16_t attention_output_row_block_rows = 0;
  std::uint16_t mlp_up_row_block_rows = 0;
  std::uint16_t mlp_down_row_block_rows = 0;
  bool automatic_gemm_row_blocks = false;
  std::uint16_t row_gemm_inner_block_columns = 0;
  std::uint16_t qkv_inner_block_columns = 0;
  std::uint16_t attention_output_inner_block_columns = 0;
  std::uint16_t mlp_up_inner_block_columns = 0;
  std::uint16_t gemm_output_block_columns = 0;
  std::uint16_t qkv_output_block_columns = 0;
  std::uint16_t attention_output_block_columns = 0;
  std::uint16_t mlp_up_output_block_columns = 0;
  std::uint16_t mlp_down_output_block_columns = 0;
  std::uint16_t attention_query_block_rows = 0;
  std::uint16_t attention_key_block_rows = 0;

  // Derived values, each the first non-zero of its sources.
  std::uint16_t default_inner_block() const noexcept;     // row_gemm_inner, 64
  std::uint16_t qkv_explicit_row_block() const noexcept;  // qkv, gemm (may be 0)
  std::uint16_t qkv_inner_block() const noexcept;         // qkv_inner, default inner
  std::uint16_t qkv_output_preference() const noexcept;   // qkv_output, gemm_output, 0
  // attention_output_row, gemm_row, the caller's default row block.
  std::uint16_t attention_output_row_block(std::uint16_t default_row_block_rows) const noexcept;
  std::uint16_t attention_output_inner_block() const noexcept;
  std::uint16_t attention_output_preference() const noexcept;
  std::uint16_t mlp_up_explicit_row_block() const noexcept;    // may be 0
  std::uint16_t mlp_down_explicit_row_block() const noexcept;  // may be 0
  std::uint16_t mlp_up_inner_block() const noexcept;
  std::uint16_t mlp_up_output_preference() const noexcept;
  std::uint16_t mlp_down_output_preference() const noexcept;

  // "SiglipEncoderTuning { gemm_row_block_rows: 0, ... }" in field order.
  std::string debug() const;
  friend bool operator==(const SiglipEncoderTuning&, const SiglipEncoderTuning&) = default;
};

// A named phase range [first_phase, end_phase) of the schedule.
struct SiglipProfileStage {
  std::string name;
  std::uint64_t first_phase = 0;
  std::uint64_t end_phase = 0;
  friend bool operator==(const SiglipProfileStage&, const SiglipProfileStage&) = default;
};

// Intermediates kept alive to the end of the schedule for read-back.
struct SiglipEncoderDiagnostics {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> encoder_input;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> layer_norm1;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> query;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> key;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> value;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> attention_hidden;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> attention_residual;  // x + attention(x)
};

struct SiglipEncoderLayer {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> output;  // the next layer's input
  std::vector<ipu_compiler::rowwise::RowShardPlacement> layer_norm2;
  std::vector<ipu_compiler::BlockPlacement> mlp_gelu;  // distributed A16 blocks
  ipu_compiler::attention::FlashAttentionPlan attention;
  std::vector<SiglipProfileStage> profile_stages;  // five, contiguous
  std::optional<SiglipEncoderDiagnostics> diagnostics;
};

// "encoder_layer_{:02}".
std::string encoder_layer_name(std::uint64_t layer);

// The intermediate size rounded up to a multiple of 64; the integer
// conversion error when that exceeds 65535.
std::uint16_t padded_intermediate_size(std::size_t intermediate_size);

// What one encoder layer is built from: its input row shards, the model,
// the layer index, the sizes (rows = batch_size x the model's sequence
// length), the default GEMM row block, the tile count, the placement policy,
// the projections' precisions, the block-shape settings and the switches for
// profile metadata and diagnostics. Built with designated initialisers; the
// referenced model and policy must outlive the call.
struct SiglipEncoderLayerRequest {
  std::span<const ipu_compiler::rowwise::RowShardPlacement> input;
  const ipu_models::SiglipWeights& weights;
  std::uint64_t layer = 0;
  std::uint16_t batch_size = 0;
  std::uint16_t rows = 0;
  std::uint16_t hidden = 0;
  std::uint16_t default_row_block_rows = 0;
  std::uint16_t tile_count = 0;
  const ipu_compiler::MemoryPolicy& policy;
  SiglipEncoderPrecision precision = {};
  SiglipEncoderTuning tuning = {};
  bool profile_metadata = false;
  bool diagnostics = false;
};

// Appends layer `request.layer` (inside the log span "siglip_encoder_layer").
// Throws: the policy's validation error; RuntimeError "SigLIP encoder rows
// must equal batch size times sequence length" (nothing appended); the
// layer's own RuntimeError texts and CompileError Memory texts for
// blockings and placements that cannot be found; the integer conversion
// error; the model reader's, the planners' and the serialisers' errors
// unchanged. No rollback: the schedule and the set keep what was appended.
SiglipEncoderLayer append_siglip_encoder_layer_batched_with_precision(
    ipu_compiler::Schedule& schedule, const SiglipEncoderLayerRequest& request, HostTensorSet& host);

}  // namespace ipu_runtime::siglip

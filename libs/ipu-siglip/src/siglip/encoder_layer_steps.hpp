// The encoder layer builder's two halves and the state they hand on: the
// attention half (LayerNorm, QKV, attention, output projection, residual
// layout) and the MLP half (fused add and LayerNorm, MLP, final add).
#pragma once

#include <string>
#include <vector>

#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/gemm/blocked_gemm_config.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"

namespace ipu_runtime::siglip::detail {

inline constexpr std::string_view kSiglipTarget = "ipu_runtime::siglip";

struct EncoderLayerContext {
  ipu_compiler::Schedule& schedule;
  std::span<const ipu_compiler::rowwise::RowShardPlacement> input;
  const ipu_models::SiglipWeights& weights;
  std::uint64_t layer;
  std::uint16_t batch_size;
  std::uint16_t rows;
  std::uint16_t hidden;
  std::uint16_t default_row_block_rows;
  std::uint16_t tile_count;
  const ipu_compiler::MemoryPolicy& policy;
  SiglipEncoderPrecision precision;
  const SiglipEncoderTuning& tuning;
  bool profile_metadata;
  bool diagnostics;
  HostTensorSet& host;
  std::string name;  // "encoder_layer_{:02}"
  std::uint16_t sequence_length = 0;

  std::size_t phase_count() const noexcept { return schedule.phases.size(); }
  std::size_t allocation_count() const noexcept { return schedule.allocations.size(); }
  std::span<const ipu_compiler::SramRegion> resident() const noexcept { return policy.resident_regions; }
  std::span<const ipu_compiler::SramRegion> transient() const noexcept { return policy.transient_regions; }
  // The model tensor "vision_model.encoder.layers.{layer}.{suffix}" as F32.
  std::vector<float> tensor(std::string_view suffix) const;
};

// What the attention half leaves for the MLP half.
struct AttentionHalf {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> layer_norm1, query, key, value, attention_hidden;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> residual;         // input in the residual layout
  std::vector<ipu_compiler::rowwise::RowShardPlacement> residual_stream;  // projection laid out like it
  ipu_compiler::attention::FlashAttentionPlan plan;
  std::uint64_t p0 = 0, p1 = 0, p2 = 0;
};

struct MlpHalf {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> output, layer_norm2;
  std::vector<ipu_compiler::BlockPlacement> mlp_gelu;
  std::uint64_t p3 = 0, p4 = 0, p5 = 0;
};

AttentionHalf append_attention_half(EncoderLayerContext& context);
MlpHalf append_mlp_half(EncoderLayerContext& context, AttentionHalf& attention);

// The GEMM configuration the layer fills.
ipu_compiler::BlockedGemmConfig encoder_gemm_config(const EncoderLayerContext& context, std::uint16_t inner,
                                                    std::uint16_t columns, std::uint16_t output_block,
                                                    std::uint16_t inner_block, std::uint16_t row_block,
                                                    GemmDataTypeWord data_type);

// Appends the bias add over `blocks` in the resident regions and pushes the
// bias tensor "{layer}.{suffix}" (dim1 as given; element c = bias[c], zero
// past its end); the bias blocks become resident.
void append_encoder_bias(EncoderLayerContext& context, std::span<const ipu_compiler::BlockPlacement> blocks,
                         std::string_view suffix, std::uint16_t dim1, std::span<const float> bias);

}  // namespace ipu_runtime::siglip::detail

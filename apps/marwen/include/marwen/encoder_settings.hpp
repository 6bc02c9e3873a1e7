// The per-projection precision and the block-shape tuning of the encoder
// layers, as the run configuration fills them and the layer builder consumes
// them: SiglipLinearPrecision (one projection), SiglipEncoderPrecision (the
// four projections of one layer) and SiglipEncoderTuning (block shapes; 0
// lets the planner choose). The model builder's own copies of these records
// replace these once it exists; the fields are the same.
#pragma once

#include <cstdint>
#include <string>

#include "ipu_compiler/core/gemm_data_type.hpp"

namespace marwen {

enum class LinearPrecisionKind : std::uint8_t {
  F16 = 0,           // FP16 weights
  F143Expanded = 1,  // block-scaled FP8 weights expanded to FP16 on the tile
  F143Native = 2,    // block-scaled FP8 weights, native FP8 arithmetic
};

struct SiglipLinearPrecision {
  LinearPrecisionKind kind = LinearPrecisionKind::F16;
  std::int8_t activation_scale = 0;  // used by F143Native only

  static constexpr SiglipLinearPrecision f16() { return {LinearPrecisionKind::F16, 0}; }
  static constexpr SiglipLinearPrecision f143_expanded() { return {LinearPrecisionKind::F143Expanded, 0}; }
  static constexpr SiglipLinearPrecision f143_native(std::int8_t scale) {
    return {LinearPrecisionKind::F143Native, scale};
  }

  // The GEMM codelet family: F16, F16F8Weights or F8F143.
  constexpr ipu_compiler::GemmDataType gemm_data_type() const noexcept {
    switch (kind) {
      case LinearPrecisionKind::F16: return ipu_compiler::GemmDataType::F16;
      case LinearPrecisionKind::F143Expanded: return ipu_compiler::GemmDataType::F16F8Weights;
      case LinearPrecisionKind::F143Native: return ipu_compiler::GemmDataType::F8F143;
    }
    return ipu_compiler::GemmDataType::F16;
  }

  // Equal kinds, and equal scales when both are F143Native.
  friend constexpr bool operator==(const SiglipLinearPrecision& a, const SiglipLinearPrecision& b) noexcept {
    return a.kind == b.kind && (a.kind != LinearPrecisionKind::F143Native || a.activation_scale == b.activation_scale);
  }
};

// "F16", "F143Expanded" or "F143Native(-3)".
std::string debug_string(const SiglipLinearPrecision& precision);

struct SiglipEncoderPrecision {
  SiglipLinearPrecision qkv;
  SiglipLinearPrecision attention_output;
  SiglipLinearPrecision mlp_up;
  SiglipLinearPrecision mlp_down;

  friend constexpr bool operator==(const SiglipEncoderPrecision&, const SiglipEncoderPrecision&) = default;
};

struct SiglipEncoderTuning {
  std::uint16_t gemm_row_block_rows = 0;
  std::uint16_t qkv_row_block_rows = 0;
  std::uint16_t attention_output_row_block_rows = 0;
  std::uint16_t mlp_up_row_block_rows = 0;
  std::uint16_t mlp_down_row_block_rows = 0;
  bool automatic_gemm_row_blocks = true;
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

  friend constexpr bool operator==(const SiglipEncoderTuning&, const SiglipEncoderTuning&) = default;
};

}  // namespace marwen

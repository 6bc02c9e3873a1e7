// The per-projection precision and the block-shape tuning of the encoder
// layers, as the run configuration fills them: the model builder's records
// (SiglipLinearPrecision, SiglipEncoderPrecision, SiglipEncoderTuning) named
// in the run program's namespace, with the two questions the configuration
// asks of them that the records themselves do not answer.
#pragma once

#include "ipu_compiler/core/gemm_data_type.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/linear_precision.hpp"

namespace marwen {

using ipu_runtime::siglip::SiglipEncoderPrecision;
using ipu_runtime::siglip::SiglipEncoderTuning;
using ipu_runtime::siglip::SiglipLinearPrecision;

// The GEMM codelet family of a precision, without its scale bytes: F16,
// F16F8Weights or F8F143.
constexpr ipu_compiler::GemmDataType gemm_data_type_code(const SiglipLinearPrecision& precision) noexcept {
  switch (precision.kind) {
    case SiglipLinearPrecision::Kind::F16:
      return ipu_compiler::GemmDataType::F16;
    case SiglipLinearPrecision::Kind::F143Expanded:
      return ipu_compiler::GemmDataType::F16F8Weights;
    case SiglipLinearPrecision::Kind::F143Native:
      return ipu_compiler::GemmDataType::F8F143;
  }
  return ipu_compiler::GemmDataType::F16;
}

// Equal kinds, and equal activation scales when both are F143Native; the
// scale byte of the other kinds carries no meaning.
constexpr bool same_precision(const SiglipLinearPrecision& a, const SiglipLinearPrecision& b) noexcept {
  return a.kind == b.kind &&
         (a.kind != SiglipLinearPrecision::Kind::F143Native || a.activation_scale == b.activation_scale);
}

// The four projections compared with same_precision.
constexpr bool same_precision(const SiglipEncoderPrecision& a, const SiglipEncoderPrecision& b) noexcept {
  return same_precision(a.qkv, b.qkv) && same_precision(a.attention_output, b.attention_output) &&
         same_precision(a.mlp_up, b.mlp_up) && same_precision(a.mlp_down, b.mlp_down);
}

}  // namespace marwen

/*
 * Maps a linear layer's precision setting to the GEMM data-type word the compiler takes, and
 * renders the setting for logs. Both gemm_data_type overloads share one template, so a single
 * weight span and a list of spans pick the same type. Only the F143 kinds read the weights, to
 * derive their scale.
 */
#include "ipu_runtime/siglip/linear_precision.hpp"

#include <fmt/format.h>

#include "ipu_runtime/blocked_data/f143.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::GemmDataType;

template <typename Weights>
GemmDataTypeWord word_of(const SiglipLinearPrecision& precision, Weights weights) {
  // F16 carries no scales. F143Expanded puts the weight scale in the second slot. F143Native puts
  // the activation scale in the second slot and the weight scale in the third.
  switch (precision.kind) {
    case SiglipLinearPrecision::Kind::F16:
      return {GemmDataType::F16, 0, 0};
    case SiglipLinearPrecision::Kind::F143Expanded:
      return {GemmDataType::F16F8Weights, blocked_data::f143_scale(weights), 0};
    case SiglipLinearPrecision::Kind::F143Native:
      return {GemmDataType::F8F143, precision.activation_scale, blocked_data::f143_scale(weights)};
  }
  // Reached only for a kind outside the enumerators, and returns a zeroed word.
  return {};
}

}  // namespace

GemmDataTypeWord SiglipLinearPrecision::gemm_data_type(std::span<const float> weights) const {
  return word_of(*this, weights);
}

GemmDataTypeWord SiglipLinearPrecision::gemm_data_type(
    std::span<const std::span<const float>> weights) const {
  return word_of(*this, weights);
}

std::string SiglipLinearPrecision::debug() const {
  switch (kind) {
    case Kind::F16:
      return "F16";
    case Kind::F143Expanded:
      return "F143Expanded";
    case Kind::F143Native:
      return fmt::format("F143Native {{ activation_scale: {} }}", activation_scale);
  }
  // Same fallback as word_of for a kind outside the enumerators.
  return "F16";
}

}  // namespace ipu_runtime::siglip

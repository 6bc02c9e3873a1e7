// SiglipLinearPrecision: how one linear projection stores its weights (FP16,
// FP8 f143 expanded to FP16 on the tile, or native FP8 with an activation
// scale), and the GEMM data type word it gives for a weight tensor. The run
// configuration chooses one per projection; the encoder layer builder passes
// the word to the GEMM planner and to the weight serialisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ipu_runtime/siglip/gemm_data_type_word.hpp"

namespace ipu_runtime::siglip {

struct SiglipLinearPrecision {
  enum class Kind : std::uint8_t { F16 = 0, F143Expanded = 1, F143Native = 2 };

  Kind kind = Kind::F16;
  std::int8_t activation_scale = 0;  // F143Native only

  static constexpr SiglipLinearPrecision f16() noexcept { return {Kind::F16, 0}; }
  static constexpr SiglipLinearPrecision f143_expanded() noexcept { return {Kind::F143Expanded, 0}; }
  static constexpr SiglipLinearPrecision f143_native(std::int8_t activation_scale) noexcept {
    return {Kind::F143Native, activation_scale};
  }

  // F16: code F16, scale bytes 0. F143Expanded: code F16F8Weights, second
  // byte the f143 scale of all the weights. F143Native: code F8F143, second
  // byte the activation scale, third the f143 scale of all the weights. The
  // weights are one slice, or several read one after another.
  GemmDataTypeWord gemm_data_type(std::span<const float> weights) const;
  GemmDataTypeWord gemm_data_type(std::span<const std::span<const float>> weights) const;

  // "F16", "F143Expanded" or "F143Native { activation_scale: -3 }".
  std::string debug() const;

  friend bool operator==(const SiglipLinearPrecision&, const SiglipLinearPrecision&) = default;
};

}  // namespace ipu_runtime::siglip

// The element types of a GEMM, which select its codelet family. Used by the
// GEMM planner, by the resident placement key of the memory policy and by the
// model builder's per-projection precisions.
#pragma once

#include <cstdint>

namespace ipu_compiler {

enum class GemmDataType : std::uint8_t {
  F16,           // FP16 inputs and weights
  F16F8Weights,  // FP16 inputs, block-scaled FP8 weights expanded on the tile
  F8F143,        // FP8 inputs and weights, native FP8 arithmetic
  F32,           // FP32 (reference family)
};

}  // namespace ipu_compiler

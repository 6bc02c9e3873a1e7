// The configuration of one blocked GEMM: shape, block sizes, tiles, the
// per-tile operand data region, element types and FP8 scales. Passed to the
// blocked GEMM planner; its first ten fields also form the memory policy's
// resident placement key, so that a replayed GEMM finds its recorded rotation.
#pragma once

#include <cstdint>

#include "ipu_compiler/core/gemm_data_type.hpp"

namespace ipu_compiler {

struct BlockedGemmConfig {
  std::uint16_t rows = 0;                   // rows of A and C
  std::uint16_t inner_dimension = 0;        // columns of A = rows of B
  std::uint16_t columns = 0;                // columns of B and C
  std::uint16_t block_dimension = 0;        // columns of one output (and B) column block
  std::uint16_t inner_block_dimension = 0;  // columns of one A inner block
  std::uint16_t row_block_dimension = 0;    // requested rows per row block
  std::uint16_t tile_count = 0;             // tiles 0 .. tile_count - 1
  std::uint32_t data_base = 0;              // first address of the per-tile operand region
  std::uint32_t data_limit = 0;             // exclusive end of that region
  GemmDataType data_type = GemmDataType::F16;
  std::int8_t input_scale = 0;    // F8F143: input scale; F16F8Weights: initial expansion scale
  std::int8_t weight_scale = 0;   // FP8 scale exponent of the weight
  bool profile_metadata = false;  // attach value lists and metadata to the commands

  friend bool operator==(const BlockedGemmConfig&, const BlockedGemmConfig&) = default;
};

}  // namespace ipu_compiler

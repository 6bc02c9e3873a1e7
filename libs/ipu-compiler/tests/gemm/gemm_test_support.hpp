// Small helpers shared by the GEMM planner tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::gemm_test {

// The operand region the encoder layers use: above the interleaved element.
inline constexpr std::uint32_t kDataBase = ipu_exchange::tile_memory::kDataWindowStart;
// kDataBase and kDataLimit bound the data window given to every config below, so all test plans
// place operands in the same region.
inline constexpr std::uint32_t kDataLimit = ipu_exchange::tile_memory::kDataWindowEnd;

// Positional order is rows, inner dimension, columns, output block, inner block, row block and
// tile count; the type defaults to F16, which most calls rely on.
inline BlockedGemmConfig config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                std::uint16_t block, std::uint16_t inner_block, std::uint16_t row_block,
                                std::uint16_t tiles, GemmDataType type = GemmDataType::F16) {
  // Fields not named here, such as profile_metadata, keep BlockedGemmConfig's defaults, so callers
  // set them on the returned value.
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = kDataBase,
                           .data_limit = kDataLimit,
                           .data_type = type};
}

}  // namespace ipu_compiler::gemm_test

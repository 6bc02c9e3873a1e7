// Derived sizes of one blocked GEMM: block grid, balanced row blocks, block
// and slot bytes, sub-wave width and the interleaved-element layout. Built
// once from a configuration after the shape and memory checks.
#pragma once

#include <cstdint>

#include "ipu_compiler/gemm/blocked_gemm_config.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_compiler::gemm_detail {

inline constexpr std::uint32_t kMinimumRowsPerBlock = 12;

struct GemmGeometry {
  std::uint32_t tiles = 0;             // T
  std::uint32_t row_blocks = 0;        // R
  std::uint32_t inner_blocks = 0;      // g
  std::uint32_t column_blocks = 0;     // n
  std::uint32_t small_rows = 0;        // q
  std::uint32_t large_row_blocks = 0;  // m: row blocks 0 .. m-1 have q + 1 rows
  std::uint32_t left_element = 0;
  std::uint32_t right_element = 0;
  std::uint32_t output_element = 0;
  std::uint32_t left_max_bytes = 0;      // A_max
  std::uint32_t right_bytes = 0;         // one B block
  std::uint32_t slot_bytes = 0;          // S
  std::uint32_t blocks_per_subwave = 0;  // K
  std::uint32_t subwaves = 0;            // f
  std::uint32_t row_pitch = 0;           // P: bytes of one output block row
  std::uint32_t max_accumulator_bytes = 0;
  std::uint32_t scratch_address = 0;  // expanded weights (F16F8Weights)
  std::uint32_t expanded_bytes = 0;   // expanded weights (F16F8Weights)
  std::uint32_t inner_block_dimension = 0;
  std::uint32_t block_dimension = 0;

  std::uint64_t left_count() const { return std::uint64_t{row_blocks} * inner_blocks; }
  std::uint64_t right_count() const { return std::uint64_t{inner_blocks} * column_blocks; }
  std::uint64_t output_count() const { return std::uint64_t{row_blocks} * column_blocks; }

  std::uint32_t row_start(std::uint32_t r) const {
    return r * small_rows + (r < large_row_blocks ? r : large_row_blocks);
  }
  std::uint32_t rows_of(std::uint32_t r) const { return small_rows + (r < large_row_blocks ? 1 : 0); }
  std::uint32_t left_bytes(std::uint32_t r) const {
    return rows_of(r) * inner_block_dimension * left_element;
  }
  std::uint32_t output_bytes(std::uint32_t r) const { return rows_of(r) * row_pitch; }
};

// Runs the shape, scale, row-block and memory checks of a configuration and
// derives its sizes. Throws CompileError.
GemmGeometry gemm_geometry(const BlockedGemmConfig& config);

}  // namespace ipu_compiler::gemm_detail

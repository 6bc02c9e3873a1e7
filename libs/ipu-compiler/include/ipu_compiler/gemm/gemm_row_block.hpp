// Row-block choice of the blocked GEMM: the candidate rows per row block of a
// GEMM shape, the cost model that ranks them (rows per block times waves plus
// a share of the inner work), and the choice functions the model builder and
// the run program call to fill `row_block_dimension`. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/core/gemm_data_type.hpp"

namespace ipu_compiler {

// Rank of one row-block size; compared lexicographically (cost, waves, idle).
struct GemmRowBlockCost {
  std::uint64_t cost = 0;   // rows per block x waves + inner term
  std::uint64_t waves = 0;  // rounds of jobs over the tiles
  std::uint64_t idle = 0;   // tile slots left empty in the last wave

  friend auto operator<=>(const GemmRowBlockCost&, const GemmRowBlockCost&) = default;
};

// Ascending candidate row-block sizes: each distinct row-block count once,
// by the smallest size that gives it, with every balanced block holding at
// least 12 rows and one job's accumulator and one A block fitting their
// buffers. Empty for an unusable shape.
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_columns,
                                                         std::uint16_t columns,
                                                         std::uint16_t output_block_columns,
                                                         std::uint16_t tiles, GemmDataType data_type);

// Cost of one row-block size; no result when output_block_columns is 0.
// Callers never pass a row block or tile count of 0.
std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t row_block,
                                                               std::uint64_t inner_jobs,
                                                               std::uint16_t columns,
                                                               std::uint16_t output_block_columns,
                                                               std::uint16_t tiles);

// The cost with inner_jobs = ceil(inner_dimension / 64).
std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t row_block,
                                                    std::uint16_t inner_dimension, std::uint16_t columns,
                                                    std::uint16_t output_block_columns, std::uint16_t tiles);

// The cheapest candidate not above max_rows (the smaller one on a full tie).
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_columns, std::uint16_t columns,
    std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type, std::uint64_t inner_jobs,
    std::uint16_t max_rows);

// The choice without inner work (cost = rows per block x waves), any height.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_columns,
                                                       std::uint16_t columns,
                                                       std::uint16_t output_block_columns,
                                                       std::uint16_t tiles, GemmDataType data_type);

// The choice for a full shape: no result unless inner_dimension is a
// multiple of a non-zero inner_block_columns.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type);

// The same with the caller's largest allowed row block.
std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type,
    std::uint16_t max_rows);

}  // namespace ipu_compiler

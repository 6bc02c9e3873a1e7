// GEMM block choices of the encoder layer builder, taken before it appends a
// blocked GEMM: the width of the output column blocks of each projection, and
// one row block shared by the two MLP GEMMs when re-blocking the GeLU output
// between them would need too much staging. Pure functions of a few sizes,
// built on the GEMM planner's row-block candidates and cost model.
#pragma once

#include <cstdint>
#include <optional>

#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/siglip/gemm_data_type_word.hpp"

namespace ipu_runtime::siglip {

// The output block width: the requested width (32, 64 or 128, dividing the
// columns and fitting one weight transfer) when it is not 0; otherwise the
// balanced width with the fewest waves, preferring more jobs on a tie, with
// 64 as the baseline. Throws RuntimeError with the two messages of the
// choice. Row block rows and tiles are never 0.
std::uint16_t choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block_rows,
                                               std::uint16_t inner_block_columns, std::uint16_t columns,
                                               std::uint16_t tiles, GemmDataTypeWord data_type,
                                               std::uint16_t requested_width);

// The score of row block `row_block` for both MLP GEMMs: the sum of the
// up GEMM's cost (its output width) and the down GEMM's cost (width 64).
std::optional<ipu_compiler::GemmRowBlockCost> shared_gemm_row_block_score(
    std::uint16_t rows, std::uint16_t row_block, std::uint16_t tiles, std::uint16_t up_inner_dimension,
    std::uint16_t up_columns, std::uint16_t up_output_block_columns, std::uint16_t down_inner_dimension,
    std::uint16_t down_columns);

// The row block both MLP GEMMs can use: among the up GEMM's candidates whose
// block count the down GEMM (width 64) also produces and whose block height
// fits the down GEMM's A block, the one with the smallest score (the smaller
// row block on a tie); nothing when none qualifies. The down inner block
// columns are never 0.
std::optional<std::uint16_t> choose_shared_gemm_row_block(
    std::uint16_t rows, std::uint16_t tiles, std::uint16_t up_inner_dimension,
    std::uint16_t up_inner_block_columns, std::uint16_t up_columns, std::uint16_t up_output_block_columns,
    GemmDataTypeWord up_data_type, std::uint16_t down_inner_dimension, std::uint16_t down_inner_block_columns,
    std::uint16_t down_columns, GemmDataTypeWord down_data_type);

}  // namespace ipu_runtime::siglip

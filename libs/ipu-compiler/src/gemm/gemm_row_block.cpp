/*
 * Picks how many output rows each GEMM job covers. gemm_row_block_candidates_for lists row-block
 * sizes that fit the tile's accumulator and transfer limits, one per distinct block count.
 * gemm_row_block_cost_components prices one size by the waves of jobs over the tiles plus an
 * inner-dimension term. The chooser functions walk the candidates in ascending order and keep the
 * cheapest. The shape-based entry points derive the inner term from the inner dimension, while
 * choose_gemm_row_block_for passes zero inner jobs so only row waves count.
 */
#include "ipu_compiler/gemm/gemm_row_block.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

// Lower limit on both the row-block size tried and the floored average rows per block, rows /
// blocks.
constexpr std::uint32_t kMinimumRowsPerBlock = 12;
using ipu_common::ceil_div;

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_columns,
                                                         std::uint16_t columns,
                                                         std::uint16_t output_block_columns,
                                                         std::uint16_t tiles, GemmDataType data_type) {
  std::vector<std::uint16_t> out;
  // Any zero size, or output columns that don't split evenly into output blocks, yields no
  // candidates.
  if (rows == 0 || inner_block_columns == 0 || columns == 0 || output_block_columns == 0 || tiles == 0 ||
      columns % output_block_columns != 0) {
    return out;
  }
  // Caps r so that r rows of one output block's accumulators fit the interleaved memory.
  const std::uint32_t accumulator_bound =
      tile_memory::kInterleavedBytes / (output_block_columns * gemm_accumulator_element_bytes(data_type));
  // Caps r so that r rows of one inner block of the left operand fit a single transfer.
  const std::uint32_t transfer_bound =
      tile_memory::kMaxTransferBytes / (inner_block_columns * gemm_left_element_bytes(data_type));
  const std::uint32_t bound = std::min(accumulator_bound, transfer_bound);
  // Block counts never grow with r, so remembering the last kept count is
  // enough to keep each count once, by its smallest r.
  std::uint64_t last_blocks = 0;
  for (std::uint32_t r = kMinimumRowsPerBlock; r <= bound; ++r) {
    const std::uint64_t blocks = ceil_div(rows, r);
    // Example with rows = 100: r = 12 gives 9 blocks and 100 / 9 = 11, so it is skipped; r = 13
    // gives 8 blocks and is kept; r = 14 also gives 8 and is dropped; r = 15 gives 7 and is kept.
    // If rows < 12, every r is skipped and the list is empty.
    if (rows / blocks < kMinimumRowsPerBlock || blocks == last_blocks) continue;
    last_blocks = blocks;
    out.push_back(static_cast<std::uint16_t>(r));
  }
  return out;
}

std::optional<GemmRowBlockCost> gemm_row_block_cost_components(std::uint16_t rows, std::uint16_t row_block,
                                                               std::uint64_t inner_jobs,
                                                               std::uint16_t columns,
                                                               std::uint16_t output_block_columns,
                                                               std::uint16_t tiles) {
  if (output_block_columns == 0 || row_block == 0 || tiles == 0) return std::nullopt;
  const std::uint64_t blocks = ceil_div(rows, row_block);
  // rows_per_block is the tallest block after spreading rows evenly; it is 0 when rows is 0.
  const std::uint64_t rows_per_block = blocks == 0 ? 0 : ceil_div(rows, blocks);
  const std::uint64_t jobs = static_cast<std::uint64_t>(columns / output_block_columns) * blocks;
  const std::uint64_t waves = ceil_div(jobs, tiles);
  // Tile slots left empty in the last wave.
  const std::uint64_t idle = waves * tiles - jobs;
  // inner_jobs counts 64-column slices of the inner dimension; at most 1024.
  const unsigned __int128 inner_work = static_cast<unsigned __int128>(4) * inner_jobs * jobs;
  const unsigned __int128 inner_divisor = 5u * static_cast<unsigned __int128>(tiles);
  const auto inner_term = static_cast<std::uint64_t>((inner_work + inner_divisor - 1) / inner_divisor);
  // Example: rows 100, row_block 13, columns 256, output blocks 64, tiles 10, inner_jobs 2. Then 8
  // blocks of 13 rows give 32 jobs, 4 waves and 8 idle slots. The inner term is ceil(256 / 50) =
  // 6, so the first field is 13 * 4 + 6 = 58.
  return GemmRowBlockCost{rows_per_block * waves + inner_term, waves, idle};
}

std::optional<GemmRowBlockCost> gemm_row_block_cost(std::uint16_t rows, std::uint16_t row_block,
                                                    std::uint16_t inner_dimension, std::uint16_t columns,
                                                    std::uint16_t output_block_columns, std::uint16_t tiles) {
  // Each started 64 columns of the inner dimension counts as one inner job.
  return gemm_row_block_cost_components(rows, row_block, ceil_div(inner_dimension, 64), columns,
                                        output_block_columns, tiles);
}

std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_columns, std::uint16_t columns,
    std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type, std::uint64_t inner_jobs,
    std::uint16_t max_rows) {
  std::optional<std::uint16_t> best;
  std::optional<GemmRowBlockCost> best_cost;
  for (std::uint16_t candidate : gemm_row_block_candidates_for(rows, inner_block_columns, columns,
                                                               output_block_columns, tiles, data_type)) {
    if (candidate > max_rows) continue;
    const auto cost =
        gemm_row_block_cost_components(rows, candidate, inner_jobs, columns, output_block_columns, tiles);
    if (!cost) continue;
    // Candidates arrive in ascending order, and only a strictly smaller cost replaces the best. A
    // tie under the cost type's ordering therefore keeps the smaller row block.
    if (!best_cost || *cost < *best_cost) {
      best = candidate;
      best_cost = cost;
    }
  }
  // Empty when no candidate exists or all exceed max_rows.
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_columns,
                                                       std::uint16_t columns,
                                                       std::uint16_t output_block_columns,
                                                       std::uint16_t tiles, GemmDataType data_type) {
  // With zero inner jobs the inner term is 0, and a max_rows of 65535 excludes no 16-bit
  // candidate.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_columns, columns, output_block_columns,
                                               tiles, data_type, 0, 65535);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type) {
  return choose_gemm_row_block_for_shape_max_rows(rows, inner_dimension, inner_block_columns, columns,
                                                  output_block_columns, tiles, data_type, 65535);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_shape_max_rows(
    std::uint16_t rows, std::uint16_t inner_dimension, std::uint16_t inner_block_columns,
    std::uint16_t columns, std::uint16_t output_block_columns, std::uint16_t tiles, GemmDataType data_type,
    std::uint16_t max_rows) {
  // The inner dimension has to split evenly into inner blocks; otherwise no row block is chosen.
  if (inner_block_columns == 0 || inner_dimension % inner_block_columns != 0) return std::nullopt;
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_columns, columns, output_block_columns,
                                               tiles, data_type, ceil_div(inner_dimension, 64), max_rows);
}

}  // namespace ipu_compiler

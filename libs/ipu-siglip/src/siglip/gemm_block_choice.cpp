/*
 * Picks GEMM blocking: an output block width for one GEMM, and a row block shared by an up and a
 * down GEMM. choose_gemm_output_block_columns either validates a requested width or, among 32, 64
 * and 128, picks one that keeps tiles at least three quarters busy without needing more waves than
 * 64-wide blocks. choose_shared_gemm_row_block keeps only up-GEMM row-block candidates whose block
 * count the down GEMM can also use and whose row blocks fit the transfer limit. It then ranks them
 * by the sum of both GEMMs' gemm_row_block_cost. Every width must divide the column count and fit
 * one weight transfer, checked in 32 bits, with overflow counting as too large.
 */
#include "ipu_runtime/siglip/gemm_block_choice.hpp"

#include <absl/container/flat_hash_set.h>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

namespace tile_memory = ipu_exchange::tile_memory;

using ipu_compiler::GemmRowBlockCost;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Both arguments widen to 64 bits, so a + b - 1 cannot wrap; e.g. 729 rows in blocks of 64 give 12
// row blocks.
std::uint64_t row_blocks(std::uint16_t rows, std::uint16_t row_block) { return ceil_div(rows, row_block); }

// Whether one weight block of `width` columns fits one weight transfer; the
// product is formed in 32 bits and an overflow counts as too large.
bool fits_weight_transfer(std::uint16_t inner_block_columns, std::uint16_t width,
                          ipu_compiler::GemmDataType type) {
  const auto columns = ipu_common::checked_mul<std::uint32_t>(inner_block_columns, width);
  if (!columns) return false;
  const auto bytes = ipu_common::checked_mul<std::uint32_t>(*columns, weight_transfer_element_bytes(type));
  return bytes && *bytes <= tile_memory::kMaxTransferBytes;
}

// One candidate blocking: jobs is the count of output blocks over all row blocks, and waves is how
// many rounds the tiles need to run them.
struct Blocking {
  std::uint16_t width = 0;
  std::uint64_t jobs = 0;
  std::uint64_t waves = 0;
};

// E.g. 768 columns at width 64 with 12 row blocks give 12 × 12 = 144 jobs, and 3 waves on 64
// tiles; width and tiles must be nonzero.
Blocking blocking_of(std::uint16_t width, std::uint16_t columns, std::uint64_t blocks, std::uint16_t tiles) {
  const std::uint64_t jobs = (columns / width) * blocks;
  return {width, jobs, ceil_div(jobs, tiles)};
}

// At least three quarters of the tile slots of the waves are busy.
bool balanced(const Blocking& b, std::uint16_t tiles) {
  // With 144 jobs, 64 tiles and 3 waves, 576 >= 576, so this blocking counts as balanced.
  return 4 * b.jobs >= 3 * static_cast<std::uint64_t>(tiles) * b.waves;
}

// Sums component by component, so the shared score adds both GEMMs' cost, waves and idle time.
GemmRowBlockCost operator+(const GemmRowBlockCost& a, const GemmRowBlockCost& b) {
  return {a.cost + b.cost, a.waves + b.waves, a.idle + b.idle};
}

}  // namespace

std::uint16_t choose_gemm_output_block_columns(std::uint16_t rows, std::uint16_t row_block_rows,
                                               std::uint16_t inner_block_columns, std::uint16_t columns,
                                               std::uint16_t tiles, GemmDataTypeWord data_type,
                                               std::uint16_t requested_width) {
  const auto type = data_type.type;
  // An explicit width is either honoured or rejected; a bad request never falls back to the
  // automatic choice.
  if (requested_width != 0) {
    const bool supported = requested_width == 32 || requested_width == 64 || requested_width == 128;
    if (!supported || columns % requested_width != 0 ||
        !fits_weight_transfer(inner_block_columns, requested_width, type)) {
      fail("GEMM output block width {} must be supported, divide {}, and fit one weight transfer",
           requested_width, columns);
    }
    return requested_width;
  }
  if (columns % 64 != 0) fail("GEMM output columns {} are not divisible by 64", columns);

  const std::uint64_t blocks = row_blocks(rows, row_block_rows);
  const Blocking baseline = blocking_of(64, columns, blocks, tiles);
  Blocking best = baseline;
  // If the 64-wide baseline is already balanced, a candidate must use fewer waves, or the same
  // waves with more jobs; otherwise the first balanced candidate replaces it outright.
  bool settled = balanced(baseline, tiles);
  for (const std::uint16_t width : {32, 64, 128}) {
    if (columns % width != 0 || !fits_weight_transfer(inner_block_columns, width, type)) continue;
    const Blocking candidate = blocking_of(width, columns, blocks, tiles);
    // E.g. 768 columns, 12 row blocks, 64 tiles: width 32 is balanced but needs 5 waves against 3,
    // and width 128 gives 72 jobs in 2 waves, which is unbalanced, so 64 is kept.
    if (!balanced(candidate, tiles) || candidate.waves > baseline.waves) continue;
    if (!settled || candidate.waves < best.waves ||
        (candidate.waves == best.waves && candidate.jobs > best.jobs)) {
      best = candidate;
    }
    settled = true;
  }
  return best.width;
}

std::optional<GemmRowBlockCost> shared_gemm_row_block_score(
    std::uint16_t rows, std::uint16_t row_block, std::uint16_t tiles, std::uint16_t up_inner_dimension,
    std::uint16_t up_columns, std::uint16_t up_output_block_columns, std::uint16_t down_inner_dimension,
    std::uint16_t down_columns) {
  const auto up = ipu_compiler::gemm_row_block_cost(rows, row_block, up_inner_dimension, up_columns,
                                                    up_output_block_columns, tiles);
  // The down GEMM is always costed with 64-column output blocks; nullopt when either cost is
  // unavailable for this row block.
  const auto down =
      ipu_compiler::gemm_row_block_cost(rows, row_block, down_inner_dimension, down_columns, 64, tiles);
  if (!up || !down) return std::nullopt;
  return *up + *down;
}

std::optional<std::uint16_t> choose_shared_gemm_row_block(
    std::uint16_t rows, std::uint16_t tiles, std::uint16_t up_inner_dimension,
    std::uint16_t up_inner_block_columns, std::uint16_t up_columns, std::uint16_t up_output_block_columns,
    GemmDataTypeWord up_data_type, std::uint16_t down_inner_dimension, std::uint16_t down_inner_block_columns,
    std::uint16_t down_columns, GemmDataTypeWord down_data_type) {
  // Row blocks are matched by their count, not their size, so different candidate sizes that split
  // the rows into the same number of blocks are compatible.
  absl::flat_hash_set<std::uint64_t> down_block_counts;
  for (const auto r : ipu_compiler::gemm_row_block_candidates_for(
           rows, down_inner_block_columns, down_columns, 64, tiles, down_data_type.type)) {
    down_block_counts.insert(row_blocks(rows, r));
  }
  // The longest row block whose rows, at 2 × down_inner_block_columns bytes each, still fit one
  // transfer.
  const std::uint64_t row_limit = tile_memory::kMaxTransferBytes / (2u * down_inner_block_columns);

  std::optional<std::uint16_t> best;
  GemmRowBlockCost best_score;
  for (const auto r : ipu_compiler::gemm_row_block_candidates_for(
           rows, up_inner_block_columns, up_columns, up_output_block_columns, tiles, up_data_type.type)) {
    const std::uint64_t blocks = row_blocks(rows, r);
    // ceil_div(rows, blocks) is the longest row block the down GEMM would see for this count.
    if (!down_block_counts.contains(blocks) || ceil_div(rows, blocks) > row_limit) continue;
    const auto score =
        shared_gemm_row_block_score(rows, r, tiles, up_inner_dimension, up_columns, up_output_block_columns,
                                    down_inner_dimension, down_columns);
    if (!score) continue;
    // Only a strictly lower score replaces the best, so ties keep the earlier candidate;
    // best_score is read only after best is set.
    if (!best || *score < best_score) {
      best = r;
      best_score = *score;
    }
  }
  return best;
}

}  // namespace ipu_runtime::siglip

/*
 * Sizes flash attention blocks through four calculations. It splits a row count into balanced
 * parts and prices key block sizes by padded rows plus per-block and per-wave overheads, a wave
 * being as many key/value pairs as fit one exchange window. It finds the largest key block one
 * transfer can move, and picks a query block size that needs at most one block per tile and
 * spreads rows evenly over six workers.
 */
#include "ipu_compiler/attention/block_search.hpp"

#include <algorithm>
#include <tuple>

#include "attention/limits.hpp"
#include "ipu_common/fatal.hpp"

namespace ipu_compiler::attention {

namespace tile_memory = ipu_exchange::tile_memory;

using detail::ceil_div;
using detail::up16;

PartitionRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  if (parts == 0) ipu_common::fatal("balanced partition needs at least one part");
  // The first total % parts parts get one extra row: total 10 in 3 parts gives 0..4, 4..7 and
  // 7..10.
  const std::uint32_t base = total / parts;
  const std::uint32_t longer = total % parts;
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, longer);
  const std::uint32_t count = base + (index < longer ? 1 : 0);
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

KeyBlockCost key_block_schedule_cost(std::uint16_t sequence_length, std::uint16_t key_block_rows,
                                     std::uint16_t padded_head_dimension) {
  if (key_block_rows == 0) ipu_common::fatal("key block cost needs a non-zero block size");
  const std::uint64_t blocks = ceil_div(sequence_length, key_block_rows);
  const std::uint64_t padded_rows = up16(key_block_rows);
  // Bytes of a key block and a value block together at 2 bytes per element. per_wave is how many
  // such pairs fit one window, capped at the block count.
  const std::uint64_t pair_unit = 4 * std::uint64_t{padded_head_dimension} * padded_rows;
  if (pair_unit == 0) ipu_common::fatal("key block cost needs a non-zero padded block");
  const std::uint64_t per_wave = std::min(blocks, tile_memory::kExchangeWindowBytes / pair_unit);
  if (per_wave == 0) ipu_common::fatal("key block cost needs a K/V pair that fits the exchange window");
  const std::uint64_t waves = ceil_div(blocks, per_wave);
  // Sequence 100, 32 rows and padded head 64 give 4 blocks; if all 4 fit one wave, the cost is 32
  // × 4 + 16 × (4 + 1) = 208.
  const std::uint64_t cost = padded_rows * blocks + 16 * (blocks + waves);
  return {static_cast<std::uint32_t>(cost), static_cast<std::uint16_t>(blocks), key_block_rows};
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_key_rows,
                                    std::uint16_t padded_head_dimension) {
  std::optional<KeyBlockCost> best;
  for (std::uint32_t rows = 1; rows <= maximum_key_rows; ++rows) {
    // Sizes whose pair cannot fit the window are skipped before costing, because the cost function
    // is fatal for them.
    if (up16(rows) * 4 * std::uint64_t{padded_head_dimension} > tile_memory::kExchangeWindowBytes) {
      continue;
    }
    const KeyBlockCost cost =
        key_block_schedule_cost(sequence_length, static_cast<std::uint16_t>(rows), padded_head_dimension);
    // Only a strictly lower cost replaces best, so among equals the smallest row count stays.
    if (!best || cost < *best) best = cost;
  }
  if (!best) ipu_common::fatal("maximum key rows is non-zero");
  return best->key_block_rows;
}

std::optional<std::uint16_t> maximum_key_block_rows(std::uint16_t sequence_length,
                                                    std::uint32_t padded_head_dimension) {
  const std::uint64_t row_bytes = std::uint64_t{padded_head_dimension} * 2;
  // If even 16 padded rows exceed one transfer, no key block size is possible.
  if (16 * row_bytes > tile_memory::kMaxTransferBytes) return std::nullopt;
  // Padded rows grow in steps of 16, so the limit is the largest multiple of
  // 16 whose block fits, capped by the sequence.
  const std::uint64_t padded_limit = tile_memory::kMaxTransferBytes / row_bytes / 16 * 16;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(sequence_length, padded_limit));
}

std::optional<std::uint16_t> search_query_block_rows(std::uint16_t query_rows, std::uint64_t batch_heads,
                                                     std::uint16_t tile_count) {
  const std::uint32_t rows = query_rows;
  std::uint32_t first = 0;
  for (std::uint32_t size = 1; size <= rows; ++size) {
    // Picks the smallest size that gives at most one block per tile across all batch-heads.
    if (batch_heads * ceil_div(rows, size) <= tile_count) {
      first = size;
      break;
    }
  }
  if (first == 0) return std::nullopt;

  // Rank: rows per worker, uneven split, block count; the first of equals wins.
  std::tuple<std::uint64_t, bool, std::uint64_t> best{};
  // Zero marks that there is no best yet, since block counts are at least 1.
  std::uint64_t best_blocks = 0;
  for (std::uint32_t size = first; size <= rows; ++size) {
    const std::uint64_t blocks = ceil_div(rows, size);
    const bool uneven = rows % blocks != 0;
    // Rows each of six workers takes from the largest block.
    const std::uint64_t worker_rows = ceil_div(ceil_div(rows, blocks), 6);
    const std::tuple<std::uint64_t, bool, std::uint64_t> rank{worker_rows, uneven, blocks};
    if (best_blocks == 0 || rank < best) {
      best = rank;
      best_blocks = blocks;
    }
  }
  // Returns the smallest size giving the chosen block count. With rows 100, batch_heads 1 and 10
  // tiles, the search starts at size 10. Its rank (2, false, 10) beats size 12's (2, true, 9), and
  // 10 is returned.
  return static_cast<std::uint16_t>(ceil_div(rows, best_blocks));
}

}  // namespace ipu_compiler::attention

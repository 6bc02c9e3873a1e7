/*
 * Gathers f16 C16 blocks into A16 row shards, one shard per block_row and one tile per shard.
 * Blocks are grouped by block_row, and each group is sorted and checked to tile the full column
 * range. A home for the whole shard is then allocated on tile i for the i-th block_row in
 * ascending order. The blocks move in passes: each pass appends an exchange phase that ships
 * remote blocks to their shard's tile. It also appends a compute phase whose relayout kernels
 * write each block of the pass into a slice alias of its shard. Pass width is the number of the
 * largest blocks the staging window can hold.
 */
#include "ipu_compiler/rowwise/blocked_to_row_shards.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/kernel_keys.hpp"

namespace ipu_compiler::rowwise {
namespace {

using ipu_exchange::tile_memory::kExchangeWindowBytes;
using ipu_exchange::tile_memory::kExchangeWindowStart;

// One row block: its blocks in column order and the shard they fill.
struct RowBlock {
  // Pointers into the caller's span, so that span must outlive the call.
  std::vector<const BlockPlacement*> blocks;
  RowShardPlacement shard;
};

// Sorts the row block's blocks by column start and checks that they tile
// [0, columns) with one row start and row count; returns the column total.
std::uint16_t order_and_check(std::vector<const BlockPlacement*>& blocks) {
  // The sort is stable, so blocks with equal column starts keep input order; such duplicates then
  // fail the contiguity check below.
  std::ranges::stable_sort(blocks, {}, &BlockPlacement::column_start);
  const BlockPlacement& first = *blocks.front();
  std::uint32_t total = 0;
  for (const BlockPlacement* block : blocks) {
    // Each block must match the first block's rows, have a nonzero multiple-of-16 width and start
    // where the previous one ended; widths 32 and 48 must start at 0 and 32, for a total of 80.
    if (block->row_start != first.row_start || block->rows != first.rows || block->columns == 0 ||
        block->columns % 16 != 0 || block->column_start != total) {
      fail_graph("C16 source blocks do not form complete aligned row shards");
    }
    total += block->columns;
    // Checked after each block so the total still fits the 16-bit return type.
    if (total > 0xFFFF) fail_graph("row-shard column overflow");
  }
  return static_cast<std::uint16_t>(total);
}

// Arguments are the row count and the number of 16-column panels; the key depends on (rows,
// columns), so blocks of equal shape share one.
KernelCommandPtr relayout_command(const BlockPlacement& block, TensorId slice, std::uint16_t tile,
                                  detail::ShapeKeys& keys) {
  return make_kernel_command(KernelCommand{
      .inputs = {block.tensor, block.tensor},
      .arguments = {block.rows, static_cast<std::uint32_t>(block.columns / 16)},
      .key = keys.get(block.rows, block.columns),
      .output = slice,
      .metadata = {{"label", "gather blocked activation"},
                   {"row_start", fmt::format("{}", block.row_start)},
                   {"column_start", fmt::format("{}", block.column_start)}},
      .tile = tile,
  });
}

}  // namespace

// Public entry; all the work is in the _impl routine.
std::vector<RowShardPlacement> append_c16_to_a16_row_shards(Schedule& schedule,
                                                            std::span<const BlockPlacement> blocks,
                                                            const C16ToA16RowShardConfig& config) {
  return append_c16_to_a16_row_shards_impl(schedule, blocks, config);
}

std::vector<RowShardPlacement> append_c16_to_a16_row_shards_impl(Schedule& schedule,
                                                                 std::span<const BlockPlacement> blocks,
                                                                 const C16ToA16RowShardConfig& config) {
  // Besides a non-empty list, sram_base must be a multiple of 8 and below sram_limit, and columns
  // a nonzero multiple of 16.
  if (blocks.empty() || config.columns == 0 || config.columns % 16 != 0 || config.sram_base % 8 != 0 ||
      config.sram_base >= config.sram_limit) {
    fail_graph("C16 to A16 transition requires blocks, columns divisible by 16, and aligned SRAM");
  }
  // std::map orders groups by block_row, which fixes the tiles: the group with the smallest
  // block_row goes to tile 0.
  std::map<std::uint16_t, std::vector<const BlockPlacement*>> by_row_block;
  for (const BlockPlacement& block : blocks) by_row_block[block.block_row].push_back(&block);

  const std::uint64_t entry_phases = schedule.phases.size();
  std::uint64_t next_id = schedule.allocations.next_tensor_id().value;
  // Shard homes are placed against occupancy from entry_phases + 1, the first pass's compute
  // phase, where they are first written.
  std::vector<OccupiedIntervals> occupied = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, entry_phases + 1, kOpenEnd, config.sram_base, config.sram_limit);
  const SramArena arena{config.sram_base, config.sram_limit, 8, false};

  std::vector<RowBlock> row_blocks;
  row_blocks.reserve(by_row_block.size());
  for (auto& [index, members] : by_row_block) {
    const std::size_t ordinal = row_blocks.size();
    // Shard i goes to tile i, which must exist.
    if (ordinal > 0xFFFF || ordinal >= schedule.tile_count) {
      fail_graph("row-shard destination tile overflow");
    }
    const auto tile = static_cast<std::uint16_t>(ordinal);
    const std::uint16_t total = order_and_check(members);
    // A group that is contiguous but shorter or longer than config.columns fails here rather than
    // in order_and_check.
    if (total != config.columns) {
      fail_graph("C16 row shard covers {} columns, expected {}", total, config.columns);
    }
    const BlockPlacement& first = *members.front();
    // Bytes of the whole shard as f16, rows * columns * 2, with an overflow reported as a graph
    // error.
    const std::uint32_t bytes = ipu_common::value_or_overflow(
        ipu_common::checked_mul<std::uint32_t>(std::uint32_t{first.rows} * config.columns, 2),
        "row-shard size", [](std::string m) { return CompileError::graph(std::move(m)); });
    const std::uint32_t address = allocate_from_occupied(occupied[tile], bytes, arena);
    const TensorId tensor(next_id++);
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = tensor,
                                               .tile = tile,
                                               .address = address,
                                               .bytes = bytes,
                                               .live_from = entry_phases + 1,
                                               .live_until = kOpenEnd});
    row_blocks.push_back({std::move(members), RowShardPlacement{tile, first.row_start, first.rows,
                                                                config.columns, tensor, address}});
  }

  // Blocks per pass: as many of the largest block as the staging window holds.
  std::uint32_t largest_rows = 0;
  // Rows and columns are maxed separately, so largest_bytes bounds every block's size even when no
  // one block is both tallest and widest.
  std::uint32_t largest_columns = 0;
  for (const BlockPlacement& block : blocks) {
    largest_rows = std::max<std::uint32_t>(largest_rows, block.rows);
    largest_columns = std::max<std::uint32_t>(largest_columns, block.columns);
  }
  const std::uint64_t largest_bytes = std::uint64_t{largest_rows} * largest_columns * 2;
  if (largest_bytes > kExchangeWindowBytes) {
    fail_graph("one row-shard block exceeds the exchange window");
  }
  // With a largest block of 64 rows by 32 columns, 4096 bytes, per_pass is the window size divided
  // by 4096, rounded down.
  const std::size_t per_pass = kExchangeWindowBytes / largest_bytes;
  // Enough passes for the row block with the most blocks, so that no block is
  // left behind when row blocks are cut differently.
  std::size_t most_blocks = 0;
  for (const RowBlock& row_block : row_blocks) {
    most_blocks = std::max(most_blocks, row_block.blocks.size());
  }
  // Enough passes for the longest group; e.g. 5 blocks with per_pass 2 need 3 passes.
  const std::size_t passes = ipu_common::ceil_div(most_blocks, per_pass);

  detail::ShapeKeys keys("relayout_f16_c16_to_a16", "blocked-to-row-sharded", 8);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    // Pass p takes the same column-order positions, first up to first + per_pass, from every
    // group.
    const std::size_t first = pass * per_pass;
    // Each pass appends its exchange at index q and its compute at q + 1.
    const std::uint64_t q = schedule.phases.size();
    Phase::Exchange exchange;
    Phase::Compute compute;
    compute.operation = q + 1;
    for (const RowBlock& row_block : row_blocks) {
      const RowShardPlacement& shard = row_block.shard;
      // Clamped to the group's size, so a group with fewer blocks adds nothing to later passes.
      const std::size_t last = std::min(first + per_pass, row_block.blocks.size());
      for (std::size_t s = first; s < last; ++s) {
        const BlockPlacement& block = *row_block.blocks[s];
        const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
        // A block already on its shard's tile needs no transfer, but it still gets a slice and a
        // relayout command.
        if (block.tile != shard.tile) {
          const auto slot = static_cast<std::uint16_t>(block.block_column - first);
          exchange.transfers.push_back(Transfer{.staging = kExchangeWindowStart + slot * bytes,
                                                .tensor = block.tensor,
                                                .bytes = bytes,
                                                .source = block.tile,
                                                .destination = shard.tile});
        }
        // The slice sits column_start * rows * 2 bytes into the shard, so blocks lie back to back
        // in column order; with 64 rows, the block starting at column 32 begins 4096 bytes in. It
        // lives only for this pass's compute.
        const TensorId slice(next_id++);
        schedule.allocations.push(
            AllocationRecord{.kind = AllocationKind::home_alias(shard.tensor),
                             .tensor = slice,
                             .tile = shard.tile,
                             .address = shard.address + std::uint32_t{block.column_start} * block.rows * 2,
                             .bytes = bytes,
                             .live_from = q + 1,
                             .live_until = q + 2});
        // The relayout reads the block's tensor and writes the slice on the shard's tile.
        compute.commands.push_back(relayout_command(block, slice, shard.tile, keys));
      }
    }
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }

  // Shards are returned in ascending block_row order, matching their tiles 0, 1, 2 and so on.
  std::vector<RowShardPlacement> out;
  out.reserve(row_blocks.size());
  for (const RowBlock& row_block : row_blocks) out.push_back(row_block.shard);
  return out;
}

}  // namespace ipu_compiler::rowwise

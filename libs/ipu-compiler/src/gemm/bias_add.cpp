/*
 * Appends a bias add after blocked F16 output blocks. One resident bias home per block column is
 * allocated in the given SRAM arenas. One exchange phase then copies each bias block to the other
 * tiles that hold output blocks of its column, and one compute phase runs a bias kernel on every
 * output block. The returned bias blocks are ordered by block column, and the command loop indexes
 * them that way.
 */
#include "ipu_compiler/gemm/bias_add.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

constexpr std::uint32_t kBiasAlignment = 8;

void check_request(std::span<const BlockPlacement> output_blocks, std::span<const SramRegion> arenas) {
  // Requires at least one arena and one output block. The lowest arena start must be 8-byte
  // aligned and below the highest arena end.
  bool valid = !arenas.empty() && !output_blocks.empty();
  if (valid) {
    std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t high = 0;
    for (const SramRegion& arena : arenas) {
      low = std::min(low, arena.start);
      high = std::max(high, arena.end);
    }
    valid = low < high && low % 8 == 0;
  }
  for (const BlockPlacement& block : output_blocks) {
    // A zero column count fails as well, since every block must hold a positive multiple of 16
    // columns.
    valid = valid && block.columns != 0 && block.columns % 16 == 0;
  }
  if (!valid) fail_graph("C16 bias add requires 16-column-aligned output blocks and aligned SRAM");
}

// One resident bias block per column index, on the tile of the column's
// first output block.
std::vector<BlockPlacement> place_bias_blocks(Schedule& schedule,
                                              std::span<const BlockPlacement> output_blocks,
                                              std::span<const SramRegion> arenas) {
  // The span from the lowest start to the highest end bounds the occupied intervals gathered
  // below.
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  for (const SramRegion& arena : arenas) {
    low = std::min(low, arena.start);
    high = std::max(high, arena.end);
  }
  std::uint16_t last_column = 0;
  for (const BlockPlacement& block : output_blocks) {
    if (block.tile >= schedule.tile_count)
      ipu_common::fatal("C16 output block on a tile outside the schedule");
    last_column = std::max(last_column, block.block_column);
  }
  // One slot per column index from 0 to the highest block column; each slot keeps the first output
  // block of that column in input order.
  std::vector<std::optional<std::size_t>> first_of_column(std::size_t{last_column} + 1);
  for (std::size_t i = 0; i < output_blocks.size(); ++i) {
    auto& first = first_of_column[output_blocks[i].block_column];
    if (!first) first = i;
  }

  TensorId next = schedule.allocations.next_tensor_id();
  // Intervals cover phases 0 to kOpenEnd, so a bias home, which stays live forever, avoids every
  // allocation at every phase.
  std::vector<OccupiedIntervals> occupied =
      schedule.allocations.occupied_intervals_by_tile(schedule.tile_count, 0, kOpenEnd, low, high);
  std::vector<BlockPlacement> bias;
  bias.reserve(first_of_column.size());
  for (std::size_t column = 0; column < first_of_column.size(); ++column) {
    // Column indices must be contiguous from 0, or a bias block would have no output block to copy
    // its tile and shape from.
    if (!first_of_column[column]) fail_graph("C16 output has a missing column block");
    const BlockPlacement& output = output_blocks[*first_of_column[column]];
    // Two bytes per column for one row of bias; 32 columns take 64 bytes.
    const std::uint32_t bytes = std::uint32_t{output.columns} * 2;
    const std::uint32_t address =
        allocate_from_occupied_arenas(occupied[output.tile], bytes, arenas, kBiasAlignment);
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = next,
                                               .tile = output.tile,
                                               .address = address,
                                               .bytes = bytes,
                                               .live_from = 0,
                                               .live_until = kOpenEnd});
    bias.push_back(BlockPlacement{.tensor = next,
                                  .address = address,
                                  .tile = output.tile,
                                  .block_row = output.block_row,
                                  .block_column = static_cast<std::uint16_t>(column),
                                  .row_start = 0,
                                  .rows = 1,
                                  .column_start = output.column_start,
                                  .columns = output.columns});
    // Bias tensors take consecutive ids starting at the store's next id.
    next = TensorId(next.value + 1);
  }
  return bias;
}

KernelCommandPtr bias_command(const BlockPlacement& output, TensorId bias,
                              std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationKeyPtr>& keys) {
  const std::uint32_t rows = output.rows;
  const std::uint32_t columns = output.columns;
  // Commands with equal row and column counts share one key object.
  SpecializationKeyPtr& key = keys[{output.rows, output.columns}];
  if (!key) {
    key = make_specialization_key(SpecializationKey{.values = {rows, columns},
                                                    .kernel = "add_bias_f16_c16",
                                                    .family = "blocked-bias",
                                                    .alignment = 8,
                                                    .worker_count = 6});
  }
  KernelCommand command;
  command.inputs = {output.tensor, bias};
  // Worked example: with columns 32 and rows 12, (32 << 12) >> 16 is 2, so the second argument is
  // 2 × 65536 + 2 = 131074 and the third is 12 % 6 = 0.
  command.arguments = {rows, (((columns << 12) >> 16) & 0xFFFu) * 65536u + rows / 6, rows % 6};
  command.key = key;
  command.output = output.tensor;
  command.metadata = {{"label", "blocked bias add"},
                      {"row_start", fmt::to_string(output.row_start)},
                      {"column_start", fmt::to_string(output.column_start)}};
  command.tile = output.tile;
  return make_kernel_command(std::move(command));
}

}  // namespace

std::vector<BlockPlacement> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                          std::span<const BlockPlacement> output_blocks,
                                                          std::span<const SramRegion> arenas) {
  check_request(output_blocks, arenas);
  // The phase count is read before any phase is added. The exchange phase lands at this index and
  // the compute phase at the next, which is why the compute operation is phase_count + 1.
  const std::uint64_t phase_count = schedule.phases.size();
  std::vector<BlockPlacement> bias = place_bias_blocks(schedule, output_blocks, arenas);

  // A tile holding several output blocks of one column receives that
  // column's bias block once; all of its commands read the one copy.
  std::vector<std::uint32_t> cursor(schedule.tile_count, tile_memory::kExchangeWindowStart);
  absl::flat_hash_set<std::pair<std::uint16_t, std::uint16_t>> sent;
  Phase::Exchange exchange;
  Phase::Compute compute;
  compute.operation = phase_count + 1;
  compute.commands.reserve(output_blocks.size());
  std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationKeyPtr> keys;
  for (const BlockPlacement& output : output_blocks) {
    // This lookup relies on place_bias_blocks returning exactly one block per column, in column
    // order.
    const BlockPlacement& b = bias[output.block_column];
    // A bias block already on the output's tile needs no transfer. Otherwise, insert succeeds only
    // the first time a pair of tile and column is seen.
    if (b.tile != output.tile && sent.insert({output.tile, output.block_column}).second) {
      const std::uint32_t bytes = std::uint32_t{output.columns} * 2;
      const std::uint32_t staging = cursor[output.tile];
      // The overflow check runs before the addition so the cursor never wraps around.
      if (bytes > std::numeric_limits<std::uint32_t>::max() - staging) {
        fail_memory("C16 bias staging address overflow");
      }
      cursor[output.tile] = staging + bytes;
      if (cursor[output.tile] > tile_memory::kExchangeWindowEnd) {
        fail_memory("C16 bias staging exhausts tile {} exchange window", output.tile);
      }
      exchange.transfers.push_back(Transfer{.staging = staging,
                                            .tensor = b.tensor,
                                            .bytes = bytes,
                                            .source = b.tile,
                                            .destination = output.tile});
    }
    compute.commands.push_back(bias_command(output, b.tensor, keys));
  }
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return bias;
}

}  // namespace ipu_compiler

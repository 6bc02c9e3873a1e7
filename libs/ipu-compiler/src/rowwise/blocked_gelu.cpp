/*
 * Appends GeLU over f16 blocks laid out as 16-column panels. Each result goes to a new home tensor
 * on the block's own tile when it fits there, and otherwise on a distinct remote tile.
 * place_outputs first picks every output's tile and address against a working copy of the per-tile
 * occupancy. The main routine then pushes the homes and builds phases from those places: one
 * compute phase when nothing spilled, otherwise exchange/compute pairs. In the pair layout, pair
 * 0's compute also runs every local block, and each spilled block is sent in panel chunks through
 * the staging window. Fresh tensor ids come from one local counter, first one per output and then
 * two per spilled chunk.
 */
#include "ipu_compiler/rowwise/blocked_gelu.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/arena_occupancy.hpp"
#include "rowwise/kernel_keys.hpp"

namespace ipu_compiler::rowwise {
namespace {

using ipu_exchange::tile_memory::kExchangeWindowBytes;
using ipu_exchange::tile_memory::kExchangeWindowStart;
using ipu_exchange::tile_memory::kMaxTransferBytes;

// The most rows whose 16-column panel fits one transfer.
constexpr std::uint32_t kLargestSpilledRows = kMaxTransferBytes / 32;
// Fails the build if the transfer limit changes so that the tallest panel one transfer can carry
// is no longer 518 rows.
static_assert(kLargestSpilledRows == 518);

// Where one output goes; spilled is set only when the tile differs from the block's own, and any
// spilled entry switches the whole call to the exchange/compute layout.
struct OutputPlace {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  bool spilled = false;
};

// An exchange phase and the compute phase after it.
struct ChunkPair {
  Phase::Exchange exchange;
  Phase::Compute compute;
};

// False for an empty block list, for any block whose column count is zero or not a multiple of 16,
// or when detail::arenas_aligned rejects the arenas.
bool request_is_valid(std::span<const BlockPlacement> blocks, std::span<const SramRegion> arenas) {
  return !blocks.empty() && detail::arenas_aligned(arenas) &&
         std::ranges::all_of(blocks, [](const BlockPlacement& block) {
           return block.columns != 0 && block.columns % 16 == 0;
         });
}

// The GeLU of columns [first_column, first_column + columns) of the block.
KernelCommandPtr gelu_command(const BlockPlacement& block, TensorId output, TensorId input,
                              std::uint16_t tile, std::uint32_t first_column, std::uint32_t columns,
                              detail::ShapeKeys& keys) {
  // The second argument packs the panel count above bit 16 and rows / 6 below it, and the third is
  // rows % 6, with the same 6 as the keys' worker_count. For 100 rows and 32 columns that is {100,
  // 2 * 65536 + 16, 4}. The key depends on (rows, columns), so chunks of different widths get
  // different keys.
  const std::uint32_t rows = block.rows;
  return make_kernel_command(KernelCommand{
      .inputs = {input, input},
      .arguments = {rows, (columns / 16) * 65536 + rows / 6, rows % 6},
      .key = keys.get(block.rows, static_cast<std::uint16_t>(columns)),
      .output = output,
      .metadata = {{"label", "blocked GeLU"},
                   {"row_start", fmt::format("{}", block.row_start)},
                   {"column_start", fmt::format("{}", block.column_start + first_column)}},
      .tile = tile,
  });
}

// Bytes of the block as f16, rows * columns * 2; an overflow of the doubling is raised as a graph
// CompileError.
std::uint32_t block_bytes(const BlockPlacement& block) {
  return ipu_common::value_or_overflow(
      ipu_common::checked_mul<std::uint32_t>(std::uint32_t{block.rows} * block.columns, 2),
      "blocked GeLU output size", [](std::string m) { return CompileError::graph(std::move(m)); });
}

// Places every output: on the block's own tile when it fits, otherwise on the
// least occupied tile that no other spilled block has taken.
std::vector<OutputPlace> place_outputs(const Schedule& schedule, std::span<const BlockPlacement> blocks,
                                       std::span<const SramRegion> arenas, std::uint64_t phase) {
  // Occupancy is read only inside the span the arenas cover, from the given phase onward, so
  // anything live at or after that phase counts as taken.
  const auto [window_start, window_end] = detail::arena_window(arenas);
  std::vector<OccupiedIntervals> working = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, phase, kOpenEnd, window_start, window_end);
  // Marks tiles that already hold a spilled output; each spilled block later stages its chunks
  // from window offset 0, so two spilled outputs on one tile would be given the same staging
  // offsets there.
  std::vector<bool> taken(schedule.tile_count, false);
  std::vector<OutputPlace> places;
  places.reserve(blocks.size());
  for (const BlockPlacement& block : blocks) {
    // An out-of-range tile aborts through fatal, not a CompileError, before working is indexed
    // with it.
    if (block.tile >= schedule.tile_count) {
      ipu_common::fatal(fmt::format("blocked GeLU input on tile {} beyond the tile count {}", block.tile,
                                    schedule.tile_count));
    }
    const std::uint32_t bytes = block_bytes(block);
    try {
      // Tries the block's own tile first; the catch below treats a CompileError from this call as
      // no room there and falls through to the spill search.
      const std::uint32_t address = allocate_from_occupied_arenas(working[block.tile], bytes, arenas, 8);
      places.push_back({block.tile, address, false});
      continue;
    } catch (const CompileError&) {
      // No room on its own tile: spill to another.
    }
    // Among tiles other than the source and not yet taken, least_occupied_tile proposes one with a
    // trial allocation; nothing is committed until its intervals are copied back below.
    auto best = detail::least_occupied_tile(
        working, bytes, arenas, [&](std::uint16_t tile) { return tile != block.tile && !taken[tile]; });
    if (!best) {
      fail_memory(
          "cannot place {}-byte blocked GeLU output for rows {}..{} and columns {}..{} on its "
          "source tile {} or a distinct remote tile at phase {}",
          bytes, block.row_start, block.row_start + block.rows, block.column_start,
          block.column_start + block.columns, block.tile, phase);
    }
    // Committing the trial intervals keeps later blocks from being given overlapping addresses on
    // this tile.
    auto& [tile, trial] = *best;
    working[tile] = std::move(trial.intervals);
    taken[tile] = true;
    places.push_back({tile, trial.address, true});
  }
  return places;
}

}  // namespace

// Returns one placement per input, in input order, each a copy of the block with only its tensor,
// tile and address replaced.
std::vector<BlockPlacement> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const SramRegion> arenas) {
  if (!request_is_valid(blocks, arenas)) {
    fail_graph("blocked C16-to-A16 GeLU requires 16-column-aligned blocks and aligned SRAM");
  }
  // Index of the first phase this call appends; every phase number below is an offset from it.
  const std::uint64_t entry_phases = schedule.phases.size();
  std::uint64_t next_id = schedule.allocations.next_tensor_id().value;
  const std::vector<OutputPlace> places = place_outputs(schedule, blocks, arenas, entry_phases);
  // Even one spilled block moves every local GeLU into the compute phase after the first exchange,
  // so the layout is chosen once for all blocks.
  const bool any_spilled = std::ranges::any_of(places, &OutputPlace::spilled);

  std::vector<BlockPlacement> outputs;
  outputs.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    BlockPlacement output = blocks[i];
    output.tensor = TensorId(next_id++);
    output.address = places[i].address;
    output.tile = places[i].tile;
    // With a spill, outputs are first written at entry_phases + 1, the first compute phase;
    // otherwise at entry_phases itself.
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = output.tensor,
                                               .tile = output.tile,
                                               .address = output.address,
                                               .bytes = block_bytes(output),
                                               .live_from = entry_phases + (any_spilled ? 1 : 0),
                                               .live_until = kOpenEnd});
    outputs.push_back(output);
  }

  detail::ShapeKeys keys("gelu_f16_c16_to_a16", "blocked-gelu", 8);
  if (!any_spilled) {
    Phase::Compute compute;
    // The compute phase's operation is its own phase index.
    compute.operation = entry_phases;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      compute.commands.push_back(gelu_command(blocks[i], outputs[i].tensor, blocks[i].tensor, outputs[i].tile,
                                              0, blocks[i].columns, keys));
    }
    schedule.phases.emplace_back(std::move(compute));
    return outputs;
  }

  // Starts with one pair so that local blocks have a compute phase even before any spilled chunk
  // is added.
  std::vector<ChunkPair> pairs(1);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const BlockPlacement& block = blocks[i];
    const BlockPlacement& output = outputs[i];
    if (!places[i].spilled) {
      pairs[0].compute.commands.push_back(
          gelu_command(block, output.tensor, block.tensor, output.tile, 0, block.columns, keys));
      continue;
    }
    // A panel is never split across transfers, so its 32 bytes per row must fit kMaxTransferBytes.
    if (block.rows > kLargestSpilledRows) {
      fail_memory("one {}-row GeLU panel exceeds the exchange transfer limit", block.rows);
    }
    // One panel: 16 columns of every row.
    const std::uint32_t panel_bytes = std::uint32_t{block.rows} * 32;
    const std::uint32_t panels = block.columns / 16;
    std::uint32_t offset = 0;
    std::size_t pair = 0;
    // offset and pair restart for each spilled block; this works because its destination tile
    // receives from no other spilled block.
    for (std::uint32_t k = 0; k < panels;) {
      // When the next panel no longer fits after offset, the rest goes to the next
      // exchange/compute pair, from window offset 0.
      if (panel_bytes > kExchangeWindowBytes - offset) {
        ++pair;
        offset = 0;
      }
      if (pairs.size() <= pair) pairs.resize(pair + 1);
      // With 100 rows (3200-byte panels), 4 panels and a window that held 3 panels, n = min(5, 4,
      // 3) = 3 at offset 0, and the fourth panel moves to pair 1.
      const std::uint32_t n = std::min(
          {kMaxTransferBytes / panel_bytes, panels - k, (kExchangeWindowBytes - offset) / panel_bytes});
      const std::uint32_t bytes = n * panel_bytes;
      // Pair j's exchange is phase entry_phases + 2j and its compute the next one, matching the
      // order the final loop appends them in.
      const std::uint64_t exchange_phase = entry_phases + 2 * pair;
      const TensorId sent(next_id++);
      const TensorId written(next_id++);
      // The sent alias covers panels k..k+n of the source block and lives across this pair's
      // exchange and compute.
      schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home_alias(block.tensor),
                                                 .tensor = sent,
                                                 .tile = block.tile,
                                                 .address = block.address + k * panel_bytes,
                                                 .bytes = bytes,
                                                 .live_from = exchange_phase,
                                                 .live_until = exchange_phase + 2});
      // The written alias covers the same panels of the output and lives only for the compute,
      // where the kernel writes them.
      schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home_alias(output.tensor),
                                                 .tensor = written,
                                                 .tile = output.tile,
                                                 .address = output.address + k * panel_bytes,
                                                 .bytes = bytes,
                                                 .live_from = exchange_phase + 1,
                                                 .live_until = exchange_phase + 2});
      pairs[pair].exchange.transfers.push_back(Transfer{.staging = kExchangeWindowStart + offset,
                                                        .tensor = sent,
                                                        .bytes = bytes,
                                                        .source = block.tile,
                                                        .destination = output.tile});
      // The GeLU reads the staged chunk through sent and writes written on the output tile, its
      // column_start metadata shifted by k * 16.
      pairs[pair].compute.commands.push_back(
          gelu_command(block, written, sent, output.tile, k * 16, n * 16, keys));
      k += n;
      offset += bytes;
    }
  }
  // Each pair is appended as exchange then compute, so pair j's compute lands at entry_phases + 2j
  // + 1, the index its operation records.
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    pairs[j].compute.operation = entry_phases + 2 * j + 1;
    schedule.phases.emplace_back(std::move(pairs[j].exchange));
    schedule.phases.emplace_back(std::move(pairs[j].compute));
  }
  return outputs;
}

}  // namespace ipu_compiler::rowwise

/*
 * Moves row-block fragments into A16 row shards in waves, each wave being an exchange phase
 * followed by a compute phase. The planner yields one destination plan per shard, listing its
 * fragments. Each wave walks every plan and takes fragments until remote ones fill the staging
 * window. It aliases each fragment in place and queues an exchange transfer for each remote one.
 * Neighbouring whole-row remote fragments of one shard merge into a run, and each run becomes one
 * reblock kernel command in the wave's compute phase. Waves repeat until every plan's cursor has
 * passed its last fragment, and the shard placements are returned in plan order.
 */
#include "ipu_compiler/rowwise/row_reblocking.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/reblock_row_pair.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/kernel_keys.hpp"
#include "rowwise/reblock_plan.hpp"

namespace ipu_compiler::rowwise {
namespace {

using detail::DestinationPlan;
using detail::ReblockFragment;
using ipu_exchange::tile_memory::kExchangeWindowEnd;
using ipu_exchange::tile_memory::kExchangeWindowStart;
using ipu_exchange::tile_memory::kMaxTransferBytes;

// The work of one reblock command: one fragment, or several whole-row remote
// fragments of neighbouring columns staged back to back.
struct CopyRun {
  bool remote = false;
  std::uint32_t staging = 0;  // of the first fragment
  TensorId shard;
  TensorId first_fragment;
  std::uint32_t destination = 0;
  std::uint16_t tile = 0;
  std::uint16_t source_rows = 0;
  std::uint16_t shard_rows = 0;
  std::uint16_t destination_row_offset = 0;
  std::uint16_t copy_rows = 0;
  // Sum of the 16-column panels over the run's fragments. It is packed into the upper half of the
  // third kernel argument, which is why continues keeps it within 0xFFFF.
  std::uint32_t panels = 0;
  // Source row of the first copied row: the source's row_start plus the fragment's row offset. It
  // appears only in the command's metadata.
  std::uint32_t first_row = 0;
  std::uint32_t column_start = 0;
  std::uint32_t columns = 0;
  std::uint32_t fragments = 0;
  // Selects the C16 kernel key family instead of the A16 one when the command is built.
  bool c16 = false;
};

// One fragment about to join the wave.
struct PlacedFragment {
  const ReblockFragment* fragment;
  TensorId id;
  bool remote;
  std::uint32_t staging;  // its staging address (remote only)
};

// Bytes from the first copied row of the first panel to the last copied row
// of the last panel.
std::uint32_t fragment_bytes(const ReblockFragment& f) {
  const ReblockSource& source = *f.source;
  if (source.columns == 0 || source.columns % 16 != 0) {
    fail_graph("C16 reblocking requires source blocks divisible into 16-column panels");
  }
  // Panels lie one after another, each 16 columns × 2 bytes = 32 bytes per row. All panels but the
  // last count in full, and the last counts only up to the copied rows. For example, 64 columns of
  // 16 rows with 10 copied rows give (3 × 16 + 10) × 32 = 1856 bytes.
  const auto whole_panels = static_cast<std::uint16_t>(source.columns / 16 - 1);
  return (std::uint32_t{whole_panels} * source.rows + f.copy_rows) * 32;
}

std::uint32_t slice_address(const DestinationPlan& plan, std::uint32_t column_start) {
  // Every column before column_start takes rows × 2 bytes of the shard. For a 12-row shard, column
  // 64 starts 64 × 12 × 2 = 1536 bytes past the shard address.
  return plan.shard.address + column_start * plan.shard.rows * 2;
}

// Whether the fragment continues `run`: both whole-row remote copies of the
// same shard, staged and written right after everything the run holds, from
// the next columns. The run's accumulated columns set where it ends.
bool continues(const CopyRun& run, const DestinationPlan& plan, const PlacedFragment& placed) {
  const ReblockFragment& f = *placed.fragment;
  const ReblockSource& source = *f.source;
  const std::uint16_t rows = plan.shard.rows;
  // A whole-row remote fragment spans source_rows × columns × 2 bytes. The staging check asks that
  // the new fragment sit exactly that far past the run's start, which is where take_fragments'
  // cursor leaves it after the run's fragments. The destination check asks the same inside the
  // shard. The 0xFFFF limits keep panels, columns and the fragment count within 16 bits.
  return run.remote && placed.remote && run.tile == plan.shard.tile && run.shard == plan.shard.tensor &&
         run.source_rows == source.rows && source.rows == rows && run.destination_row_offset == 0 &&
         f.destination_row_offset == 0 && run.copy_rows == rows && f.copy_rows == rows &&
         placed.staging == run.staging + std::uint32_t{run.source_rows} * run.columns * 2 &&
         run.c16 == source.c16 &&
         slice_address(plan, source.column_start) ==
             run.destination + std::uint32_t{rows} * run.columns * 2 &&
         source.column_start == run.column_start + run.columns &&
         run.panels + source.columns / 16 <= 0xFFFF && run.columns + source.columns <= 0xFFFF &&
         run.fragments < 0xFFFF;
}

CopyRun start_run(const DestinationPlan& plan, const PlacedFragment& placed) {
  const ReblockFragment& f = *placed.fragment;
  const ReblockSource& source = *f.source;
  // A run starts as a single fragment, with that fragment's staging address and its column slice
  // of the shard. Merging later fragments only grows panels, columns and fragments.
  return CopyRun{.remote = placed.remote,
                 .staging = placed.staging,
                 .shard = plan.shard.tensor,
                 .first_fragment = placed.id,
                 .destination = slice_address(plan, source.column_start),
                 .tile = plan.shard.tile,
                 .source_rows = source.rows,
                 .shard_rows = plan.shard.rows,
                 .destination_row_offset = f.destination_row_offset,
                 .copy_rows = f.copy_rows,
                 .panels = source.columns / 16u,
                 .first_row = std::uint32_t{source.row_start} + f.source_row_offset,
                 .column_start = source.column_start,
                 .columns = source.columns,
                 .fragments = 1,
                 .c16 = source.c16};
}

// Takes the plan's fragments from where the last wave stopped until its
// tile's staging window is full, pushing their views and transfers.
void take_fragments(Schedule& schedule, DestinationPlan& plan, std::uint64_t phase, std::uint64_t& next_id,
                    Phase::Exchange& exchange, std::vector<CopyRun>& runs) {
  // The staging cursor starts at the window start on each call and advances only for remote
  // fragments. Local fragments are read where they already lie.
  std::uint32_t cursor = kExchangeWindowStart;
  for (; plan.next_fragment < plan.fragments.size(); ++plan.next_fragment) {
    const ReblockFragment& f = plan.fragments[plan.next_fragment];
    const ReblockSource& source = *f.source;
    const std::uint32_t bytes = fragment_bytes(f);
    const bool remote = source.tile != plan.shard.tile;
    if (remote) {
      // A fragment larger than one transfer can never be moved, so it fails at once rather than
      // waiting for a later wave.
      if (bytes > kMaxTransferBytes) fail_memory("row-shard fragment requires {} exchange bytes", bytes);
      // Returning here leaves next_fragment on this fragment, so the next wave resumes with it.
      // Local fragments never stop the loop.
      if (cursor + bytes > kExchangeWindowEnd) return;  // the rest waits for the next wave
    }
    const PlacedFragment placed{&f, TensorId(next_id++), remote, cursor};
    // Every fragment, local or remote, gets a view of its source starting at its first copied row
    // (32 bytes per panel row). The view lives through this exchange phase and the compute phase
    // after it.
    schedule.allocations.push(
        AllocationRecord{.kind = AllocationKind::home_alias(source.tensor),
                         .tensor = placed.id,
                         .tile = source.tile,
                         .address = source.address + std::uint32_t{f.source_row_offset} * 32,
                         .bytes = bytes,
                         .live_from = phase,
                         .live_until = phase + 2});
    if (remote) {
      exchange.transfers.push_back(Transfer{.staging = cursor,
                                            .tensor = placed.id,
                                            .bytes = bytes,
                                            .source = source.tile,
                                            .destination = plan.shard.tile});
      cursor += bytes;
    }
    // runs is shared by every plan in the wave, so only the last run, which may belong to another
    // plan, is tried. continues rejects it unless it writes the same shard on the same tile.
    if (!runs.empty() && continues(runs.back(), plan, placed)) {
      CopyRun& run = runs.back();
      run.panels += source.columns / 16u;
      run.columns += source.columns;
      ++run.fragments;
    } else {
      runs.push_back(start_run(plan, placed));
    }
  }
}

// One reblock command per run, with its output view of the shard and, for a
// run of several fragments, one staging record over all of them.
void append_commands(Schedule& schedule, std::span<const CopyRun> runs, std::uint64_t phase,
                     std::uint64_t& next_id, Phase::Compute& compute, detail::ValueKeys& c16_keys,
                     detail::ValueKeys& a16_keys) {
  for (const CopyRun& run : runs) {
    const TensorId output(next_id++);
    // The output views only the run's columns of the shard, shard_rows × columns × 2 bytes. It is
    // live just for the compute phase at phase + 1.
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home_alias(run.shard),
                                               .tensor = output,
                                               .tile = run.tile,
                                               .address = run.destination,
                                               .bytes = std::uint32_t{run.shard_rows} * run.columns * 2,
                                               .live_from = phase + 1,
                                               .live_until = phase + 2});
    TensorId input = run.first_fragment;
    // A single fragment is read through its own view. Merged fragments need one staging view over
    // all of them. The contiguity checks in continues make that a single block of source_rows ×
    // columns × 2 bytes starting at the run's staging address.
    if (run.fragments >= 2) {
      input = TensorId(next_id++);
      schedule.allocations.push(AllocationRecord{.kind = AllocationKind::exchange_staging(phase),
                                                 .tensor = input,
                                                 .tile = run.tile,
                                                 .address = run.staging,
                                                 .bytes = std::uint32_t{run.source_rows} * run.columns * 2,
                                                 .live_from = phase,
                                                 .live_until = phase + 2});
    }
    detail::ValueKeys& keys = run.c16 ? c16_keys : a16_keys;
    // The third argument holds copy_rows in the low 16 bits and panels in the high 16 bits. For
    // example, 16 copied rows over 4 panels give 16 + 4 × 65536 = 262160. The key is drawn from
    // the C16 or A16 family by the run's c16 flag.
    compute.commands.push_back(make_kernel_command(KernelCommand{
        .inputs = {input, input},
        .arguments = {pack_reblock_row_pair(run.source_rows, run.shard_rows),
                      pack_reblock_row_pair(0, run.destination_row_offset),
                      run.copy_rows + run.panels * 65536},
        .key = keys.get({run.source_rows, run.shard_rows, run.copy_rows, run.columns}),
        .output = output,
        .metadata = {{"label", "reblock GEMM output rows"},
                     {"column_start", fmt::format("{}", run.column_start)},
                     {"columns", fmt::format("{}", run.columns)},
                     {"copy_rows", fmt::format("{}", run.copy_rows)},
                     {"fragments", fmt::format("{}", run.fragments)},
                     {"row_start", fmt::format("{}", run.first_row)}},
        .tile = run.tile,
    }));
  }
}

}  // namespace

std::vector<RowShardPlacement> append_to_a16_row_shards_reblocked_in_arenas(
    Schedule& schedule, std::span<const ReblockSource> sources, std::uint16_t columns,
    std::uint16_t rows_per_shard, std::span<const SramRegion> arenas,
    std::optional<std::span<const RowShardPlacement>> requested_layout) {
  // Fresh tensor ids are drawn in sequence from here by the planner and by every helper through
  // next_id.
  std::uint64_t next_id = schedule.allocations.next_tensor_id().value;
  std::vector<DestinationPlan> plans = detail::plan_destinations(schedule, sources, columns, rows_per_shard,
                                                                 arenas, requested_layout, next_id);

  detail::ValueKeys c16_keys("reblock_f16_c16_to_a16", "C16 to A16 row reblocking", 8);
  detail::ValueKeys a16_keys("reblock_f16_a16_to_a16", "A16 row-shard transition", 8);
  const auto pending = [&] {
    return std::ranges::any_of(
        plans, [](const DestinationPlan& plan) { return plan.next_fragment < plan.fragments.size(); });
  };
  // Each wave appends its exchange phase at index phase and its compute phase at phase + 1. The
  // loop ends once every plan's next_fragment has passed its last fragment.
  while (pending()) {
    const std::uint64_t phase = schedule.phases.size();
    Phase::Exchange exchange;
    std::vector<CopyRun> runs;
    for (DestinationPlan& plan : plans) take_fragments(schedule, plan, phase, next_id, exchange, runs);
    Phase::Compute compute;
    compute.operation = phase + 1;
    append_commands(schedule, runs, phase, next_id, compute, c16_keys, a16_keys);
    schedule.phases.emplace_back(std::move(exchange));
    schedule.phases.emplace_back(std::move(compute));
  }

  std::vector<RowShardPlacement> out;
  out.reserve(plans.size());
  // Shards are returned in the planner's order.
  for (const DestinationPlan& plan : plans) out.push_back(plan.shard);
  return out;
}

}  // namespace ipu_compiler::rowwise

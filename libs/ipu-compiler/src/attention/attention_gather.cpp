// The output gather: one A16 row shard per (batch, query block), filled head
// by head in waves through the exchange window.
#include "ipu_compiler/attention/attention_gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>
#include <utility>

#include "attention/attention_arenas.hpp"
#include "attention/limits.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"

namespace ipu_compiler::attention {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

using rowwise::RowShardPlacement;

// Ceiling for the 16-bit shard width and shard row start.
constexpr std::uint64_t kU16Max = 0xFFFF;

// The tasks of one output row shard, sorted by head, and the shard.
struct Group {
  // Points into plan.tasks, so the plan must outlive the group; after sorting, slot h must hold
  // head h or the gather fails.
  std::vector<const AttentionTaskPlacement*> tasks;
  RowShardPlacement shard;
};

// Every arena needs an 8-aligned start below its end; an empty plan or arena list fails with the
// same error.
void check_arenas(const FlashAttentionPlan& plan, std::span<const SramRegion> arenas) {
  const bool aligned = std::all_of(arenas.begin(), arenas.end(), [](const SramRegion& arena) {
    return arena.start % 8 == 0 && arena.start < arena.end;
  });
  if (plan.tasks.empty() || arenas.empty() || !aligned) {
    fail_graph("attention output gather requires tasks and an aligned SRAM arena");
  }
}

std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, Group> group_tasks(
    const FlashAttentionPlan& plan) {
  // Keyed by (batch, query row start, query rows), so shards and their tensor ids come out ordered
  // by batch, then row start, and each distinct row range forms its own group.
  std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, Group> groups;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    groups[{task.batch, task.query_row_start, task.query_rows}].tasks.push_back(&task);
  }
  for (auto& [key, group] : groups) {
    // The stable sort keeps plan order among equal heads; such duplicates later fail the head
    // coverage check.
    std::stable_sort(group.tasks.begin(), group.tasks.end(),
                     [](const auto* a, const auto* b) { return a->head < b->head; });
  }
  return groups;
}

// Bytes of each tile's occupied intervals inside the union of the arenas.
std::vector<std::uint64_t> occupied_bytes(const std::vector<OccupiedIntervals>& occupied,
                                          std::span<const SramRegion> arenas) {
  // Arenas are merged first so bytes in overlapping arenas count once per tile.
  OccupiedIntervals arena_union;
  for (const SramRegion& arena : arenas) arena_union.push_back({arena.start, arena.end});
  normalize_occupied_intervals(arena_union);
  std::vector<std::uint64_t> out(occupied.size());
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    for (const SramInterval& piece : arena_union) {
      out[tile] += detail::bytes_inside(occupied[tile], piece);
    }
  }
  return out;
}

// Places one group's shard on the best distinct tile: one running a task of
// the group before one that does not, then the least occupied, then the
// lowest tile.
struct ShardPlacer {
  // Per-tile intervals live from the gather's first compute phase on, clipped to the arena window;
  // occupied_bytes is their share inside the arenas, and used marks tiles already given a shard.
  std::vector<OccupiedIntervals> occupied;
  std::vector<std::uint64_t> occupied_bytes;
  std::vector<std::uint8_t> used;

  std::pair<std::uint16_t, std::uint32_t> place(const Group& group, std::uint64_t bytes,
                                                std::span<const SramRegion> arenas) {
    // Task tiles at or beyond the tile count are not marked.
    std::vector<std::uint8_t> runs_task(occupied.size());
    for (const AttentionTaskPlacement* task : group.tasks) {
      if (task->tile < runs_task.size()) runs_task[task->tile] = 1;
    }
    std::vector<std::uint16_t> order;
    for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
      if (used[tile] == 0) order.push_back(static_cast<std::uint16_t>(tile));
    }
    // The task flag decides first: tile 3 running a task with 5000 bytes occupied comes before an
    // idle tile 1 with none.
    std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
      return std::make_tuple(runs_task[a] == 0, occupied_bytes[a], a) <
             std::make_tuple(runs_task[b] == 0, occupied_bytes[b], b);
    });
    // Sizes above 32 bits skip straight to the memory failure.
    if (bytes <= 0xFFFFFFFFu) {
      for (const std::uint16_t tile : order) {
        // Placement is tried on a copy so a failed tile keeps its intervals; the successful copy
        // is not kept either, since that tile is marked used and never offered again, and
        // occupied_bytes stays as first computed.
        OccupiedIntervals trial = occupied[tile];
        if (const auto address = detail::try_place(trial, static_cast<std::uint32_t>(bytes), arenas)) {
          used[tile] = 1;
          return {tile, *address};
        }
      }
    }
    fail_memory("no distinct tile can hold a {}-byte attention output shard", bytes);
  }
};

KernelCommandPtr unpack_head_command(const AttentionTaskPlacement& task, const RowShardPlacement& shard,
                                     std::uint16_t head_dimension) {
  SpecializationKey key;
  key.values = {task.query_rows, head_dimension};
  key.kernel = "attention_unpack_head_f16";
  // The family string names the head and the shard row start, so each pair gets its own.
  key.family = fmt::format("head-{}-rows-{}", task.head, shard.row_start);
  key.alignment = 8;
  key.worker_count = 6;
  KernelCommand command;
  command.inputs = {task.output, task.output};
  // The second argument is the head's first column in the shard: head 3 with a head dimension of
  // 64 starts at column 192.
  command.arguments = {task.query_rows, std::uint32_t{task.head} * head_dimension};
  command.key = make_specialization_key(std::move(key));
  command.output = shard.tensor;
  command.metadata = {{"label", "gather attention heads"},
                      {"row_start", std::to_string(shard.row_start)},
                      {"rows", std::to_string(task.query_rows)}};
  command.tile = shard.tile;
  return make_kernel_command(std::move(command));
}

void append_waves(Schedule& parent, const std::vector<Group*>& groups, std::uint32_t heads,
                  std::uint16_t head_dimension) {
  // Slots are sized by the largest head slice so every group's slices fit the same per-wave slot
  // count.
  std::uint64_t largest = 0;
  for (const Group* group : groups) {
    largest = std::max(largest, std::uint64_t{group->shard.rows} * head_dimension * 2);
  }
  // Heads per wave: how many of the largest slices fit in the window, capped at the head count; a
  // window holding 3.5 slices with 8 heads gives waves [0,3), [3,6), [6,8).
  const std::uint64_t per_wave = std::min<std::uint64_t>(heads, tile_memory::kExchangeWindowBytes / largest);
  if (per_wave == 0) {
    fail_graph("one attention head row shard is {} bytes, larger than the exchange window", largest);
  }
  for (std::uint64_t first = 0; first < heads; first += per_wave) {
    const std::uint64_t end = std::min<std::uint64_t>(heads, first + per_wave);
    Phase::Exchange exchange;
    Phase::Compute compute;
    for (const Group* group : groups) {
      const RowShardPlacement& shard = group->shard;
      const std::uint64_t size = std::uint64_t{shard.rows} * head_dimension * 2;
      for (const AttentionTaskPlacement* task : group->tasks) {
        if (task->head < first || task->head >= end) continue;
        // Tasks already on the shard's tile need no transfer; the unpack command is added either
        // way.
        if (task->tile != shard.tile) {
          // Each head of the wave gets its own slot from the window start on the shard's tile;
          // shard tiles are distinct, so groups never share a destination window.
          const auto staging =
              static_cast<std::uint32_t>(tile_memory::kExchangeWindowStart + (task->head - first) * size);
          exchange.transfers.push_back(
              Transfer{staging, task->output, static_cast<std::uint32_t>(size), task->tile, shard.tile});
        }
        compute.commands.push_back(unpack_head_command(*task, shard, head_dimension));
      }
    }
    parent.phases.emplace_back(std::move(exchange));
    // The compute phase records its own index, one past the wave's exchange phase.
    compute.operation = parent.phases.size();
    parent.phases.emplace_back(std::move(compute));
  }
}

}  // namespace

std::vector<RowShardPlacement> append_flash_attention_to_a16_row_shards_in_arenas(
    Schedule& parent, const FlashAttentionPlan& plan, std::span<const SramRegion> arenas) {
  check_arenas(plan, arenas);
  std::uint32_t heads = 0;
  std::uint64_t rows_per_sequence = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    // The head count is one past the highest head seen; rows per sequence is the furthest query
    // row end, used to stack batches.
    heads = std::max<std::uint32_t>(heads, task.head + 1u);
    rows_per_sequence = std::max(rows_per_sequence, std::uint64_t{task.query_row_start} + task.query_rows);
  }
  const std::uint64_t width = std::uint64_t{heads} * plan.head_dimension;
  // For example 12 heads of 64 give a width of 768, which fits.
  if (width > kU16Max) fail_graph("attention hidden size overflow");

  auto groups = group_tasks(plan);
  TensorId next = parent.allocations.next_tensor_id();
  // The next phase is the first wave's exchange, so shards live from one phase later, where the
  // first compute phase lands; occupancy is read from that phase on within the arena window.
  const std::uint64_t first_phase = parent.phases.size() + 1;
  const SramInterval window = detail::arena_window(arenas);
  ShardPlacer placer;
  placer.occupied = parent.allocations.occupied_intervals_by_tile(parent.tile_count, first_phase, kOpenEnd,
                                                                  window.start, window.end);
  placer.occupied_bytes = occupied_bytes(placer.occupied, arenas);
  placer.used.assign(parent.tile_count, 0);

  std::vector<Group*> ordered;
  std::vector<RowShardPlacement> shards;
  for (auto& [key, group] : groups) {
    const auto [batch, row_start, rows] = key;
    // Batches are stacked: with 197 rows per sequence, batch 2 and row start 64 give shard row
    // 458.
    const std::uint64_t base = std::uint64_t{batch} * rows_per_sequence;
    if (base > kU16Max || base + row_start > kU16Max) {
      fail_graph("attention output row index overflow");
    }
    // Complete means exactly heads tasks whose sorted heads run 0, 1, ..., heads - 1.
    bool complete = group.tasks.size() == heads;
    for (std::size_t h = 0; complete && h < group.tasks.size(); ++h) {
      complete = group.tasks[h]->head == h;
    }
    if (!complete) fail_graph("attention output has incomplete head coverage");
    // 64 rows of a 768-wide matrix take 64 x 768 x 2 = 98304 bytes.
    const std::uint64_t bytes = std::uint64_t{rows} * width * 2;
    const auto [tile, address] = placer.place(group, bytes, arenas);

    AllocationRecord record;
    record.tensor = next;
    record.tile = tile;
    record.address = address;
    record.bytes = static_cast<std::uint32_t>(bytes);
    record.live_from = first_phase;
    record.live_until = kOpenEnd;
    // Records are pushed before any phase is appended, so a later failure in append_waves leaves
    // them in the store without phases.
    parent.allocations.push(record);
    group.shard = RowShardPlacement{tile, static_cast<std::uint16_t>(base + row_start),
                                    rows, static_cast<std::uint16_t>(width),
                                    next, address};
    // Tensor ids are handed out consecutively in group order.
    next = TensorId{next.value + 1};
    ordered.push_back(&group);
    shards.push_back(group.shard);
  }

  // Waves are appended only after every shard is placed, since each transfer and command needs its
  // shard's final tile and address.
  append_waves(parent, ordered, heads, plan.head_dimension);
  rowwise::end_tensor_lifetimes(parent, plan.tasks);
  return shards;
}

}  // namespace ipu_compiler::attention

/*
 * Helpers the attention placement steps share: the span an arena list covers, the arena list used
 * for score tensors, the byte size and tile of each plan tensor, a first-fit placement into one
 * tile's occupied intervals that reports no fit as an empty result, and the overlap of occupied
 * intervals with a window. The size helpers only read the plan; try_place is the one that changes
 * its argument.
 */
#include "attention/attention_arenas.hpp"

#include <algorithm>

#include "attention/limits.hpp"
#include "ipu_compiler/core/free_regions.hpp"

namespace ipu_compiler::attention::detail {

namespace tile_memory = ipu_exchange::tile_memory;

// The window also covers any gap between arenas: [0x100, 0x200) and [0x400, 0x500) give [0x100,
// 0x500).
SramInterval arena_window(std::span<const SramRegion> arenas) {
  if (arenas.empty()) return {0, 0};
  SramInterval window{arenas.front().start, arenas.front().end};
  for (const SramRegion& arena : arenas) {
    window.start = std::min(window.start, arena.start);
    window.end = std::max(window.end, arena.end);
  }
  return window;
}

std::vector<SramRegion> score_arenas(std::span<const SramRegion> arenas) {
  // The interleaved element comes first, so score tensors try it before the caller's arenas; an
  // arena equal to it or to an earlier arena is dropped.
  std::vector<SramRegion> out{
      SramRegion{tile_memory::kInterleavedStart, tile_memory::kInterleavedEnd, false}};
  for (const SramRegion& arena : arenas) {
    if (std::find(out.begin(), out.end(), arena) == out.end()) out.push_back(arena);
  }
  return out;
}

std::vector<PlanTensor> score_tensors(const FlashAttentionPlan& plan) {
  // Each score row is sized for the wider of a key block and the padded head: 16 query rows, 64
  // key columns and a padded head of 80 give 16 x 2 x 80 = 2560 bytes.
  const std::uint64_t width = std::max(plan.key_block_columns, plan.padded_head_dimension);
  std::vector<PlanTensor> out;
  out.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    out.push_back({task.scores, static_cast<std::uint32_t>(task.query_rows * 2 * width), task.tile});
  }
  return out;
}

std::vector<PlanTensor> operand_tensors(const FlashAttentionPlan& plan) {
  const std::uint64_t d = plan.head_dimension;
  std::vector<PlanTensor> out;
  out.reserve(4 * plan.tasks.size() + 2 * plan.key_value_blocks.size());
  const auto add = [&](TensorId tensor, std::uint64_t bytes, std::uint16_t tile) {
    out.push_back({tensor, static_cast<std::uint32_t>(bytes), tile});
  };
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint64_t rows = task.query_rows;
    add(task.query, rows * 2 * plan.padded_head_dimension, task.tile);
    // With d = 64 and 16 rows the accumulator takes 16 x (4 x 64 + 8) = 4224 bytes.
    add(task.accumulator, rows * (4 * d + 8), task.tile);
    add(task.weights, rows * (2 * std::uint64_t{plan.key_block_columns} + 8), task.tile);
    add(task.output, rows * 2 * d, task.tile);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_value_blocks) {
    add(block.key, block.bytes, block.tile);
    add(block.value, block.bytes, block.tile);
  }
  return out;
}

std::optional<std::uint32_t> try_place(OccupiedIntervals& intervals, std::uint32_t bytes,
                                       std::span<const SramRegion> arenas) {
  // These checks run before the list is touched, so a zero size or an empty or inverted arena
  // leaves the intervals as given.
  if (bytes == 0) return std::nullopt;
  for (const SramRegion& region : arenas) {
    if (region.start >= region.end) return std::nullopt;
  }
  normalize_occupied_intervals(intervals);
  for (const SramRegion& region : arenas) {
    const SramArena arena{region.start, region.end, kArenaAlignment, region.top_down};
    if (const auto address = find_unoccupied_address(intervals, bytes, arena)) {
      // After normalising, the list is sorted by start, so the new interval goes in at its ordered
      // position before the list is normalised again.
      auto at = std::partition_point(intervals.begin(), intervals.end(),
                                     [&](const SramInterval& i) { return i.start < *address; });
      intervals.insert(at, SramInterval{*address, *address + bytes});
      normalize_occupied_intervals(intervals);
      return address;
    }
  }
  return std::nullopt;
}

// The intervals must not overlap one another, else shared bytes count twice; [0x80, 0x180) against
// [0x100, 0x200) adds 0x80.
std::uint64_t bytes_inside(std::span<const SramInterval> intervals, SramInterval window) {
  std::uint64_t total = 0;
  for (const SramInterval& interval : intervals) {
    const std::uint32_t lo = std::max(interval.start, window.start);
    const std::uint32_t hi = std::min(interval.end, window.end);
    if (lo < hi) total += hi - lo;
  }
  return total;
}

}  // namespace ipu_compiler::attention::detail

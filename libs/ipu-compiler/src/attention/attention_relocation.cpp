// Moving an attention plan into its parent: renumbering its tensors, placing
// its data in the parent's free SRAM arenas, and ending the lifetimes of the
// row shards it reads.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <map>
#include <vector>

#include "attention/attention_arenas.hpp"
#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/attention/row_sharded_attention.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/core/schedule_tensor_remap.hpp"

namespace ipu_compiler::attention {
namespace {

using detail::PlanTensor;

// Adds offset to an ID with an overflow check, failing the graph rather than wrapping.
TensorId shifted(TensorId tensor, std::uint64_t offset) {
  const auto sum = ipu_common::checked_add(tensor.value, offset);
  if (!sum) fail_graph("attention tensor ID overflow");
  return TensorId{*sum};
}

// Turns an allocation failure into a memory failure naming the tensor's size, role, ID and tile.
std::uint32_t place(OccupiedIntervals& intervals, const PlanTensor& tensor,
                    std::span<const SramRegion> arenas, std::string_view what) {
  try {
    return allocate_from_occupied_arenas(intervals, tensor.bytes, arenas, detail::kArenaAlignment);
  } catch (const CompileError& error) {
    fail_memory("cannot place {}-byte attention {} tensor {} on tile {}: {}", tensor.bytes, what,
                tensor.tensor, tensor.tile, error.what());
  }
}

std::uint32_t address_of(const absl::flat_hash_map<TensorId, std::uint32_t>& addresses, TensorId tensor) {
  const auto it = addresses.find(tensor);
  // Every tensor the plan refers to must have been placed above; a missing one is fatal.
  if (it == addresses.end()) ipu_common::fatal("no entry found for key");
  return it->second;
}

}  // namespace

// Shifts every tensor ID the plan uses by one offset, so an offset of 100 turns 7 into 107. This
// covers the five per-task tensors, each block's key and value, and all tensors in its schedule,
// so references between them stay consistent.
void remap_attention_tensors(FlashAttentionPlan& plan, std::uint64_t offset) {
  for (AttentionTaskPlacement& task : plan.tasks) {
    for (TensorId* id : {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) {
      *id = shifted(*id, offset);
    }
  }
  for (AttentionKeyValuePlacement& block : plan.key_value_blocks) {
    block.key = shifted(block.key, offset);
    block.value = shifted(block.value, offset);
  }
  remap_schedule_tensors(plan.schedule, [&](TensorId id) { return shifted(id, offset); });
}

// The occupancy is taken over the window of the score arenas, which covers
// the interleaved element as well as the arenas, so that a score block never
// lands on live data there.
void relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                 std::span<const SramRegion> arenas, std::uint64_t occupied_from) {
  const std::vector<SramRegion> scores = detail::score_arenas(arenas);
  const SramInterval window = detail::arena_window(scores);
  // Only parent records that overlap phases from occupied_from on, clipped to the window, count as
  // occupied.
  std::vector<OccupiedIntervals> occupied = parent.allocations.occupied_intervals_by_tile(
      parent.tile_count, occupied_from, kOpenEnd, window.start, window.end);
  // Grows the per-tile list when a plan tile lies beyond the parent's tile count, so placement
  // there starts from an empty tile.
  const auto tile_list = [&](std::uint16_t tile) -> OccupiedIntervals& {
    if (tile >= occupied.size()) occupied.resize(tile + 1u);
    return occupied[tile];
  };

  absl::flat_hash_map<TensorId, std::uint32_t> addresses;
  // Score tensors are placed first, and only in the score arenas.
  for (const PlanTensor& tensor : detail::score_tensors(plan)) {
    addresses[tensor.tensor] = place(tile_list(tensor.tile), tensor, scores, "score");
  }
  std::vector<PlanTensor> operands = detail::operand_tensors(plan);
  // Operands then go largest first into any arena; the stable sort keeps tensors of equal size in
  // operand_tensors order.
  std::stable_sort(operands.begin(), operands.end(),
                   [](const PlanTensor& a, const PlanTensor& b) { return a.bytes > b.bytes; });
  for (const PlanTensor& tensor : operands) {
    addresses[tensor.tensor] = place(tile_list(tensor.tile), tensor, arenas, "operand");
  }

  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = address_of(addresses, task.query);
    task.accumulator_address = address_of(addresses, task.accumulator);
    task.scores_address = address_of(addresses, task.scores);
    task.weights_address = address_of(addresses, task.weights);
    task.output_address = address_of(addresses, task.output);
  }
  for (AttentionKeyValuePlacement& block : plan.key_value_blocks) {
    block.key_address = address_of(addresses, block.key);
    block.value_address = address_of(addresses, block.value);
  }
  // Home records of the plan's own schedule take their tensor's new address; other kinds keep
  // theirs.
  for (AllocationRecord& record : plan.schedule.allocations.records_mut()) {
    if (record.kind.is_home()) record.address = address_of(addresses, record.tensor);
  }
  plan.schedule.peak_sram_by_tile.clear();
}

void relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                 std::span<const SramRegion> arenas) {
  // Counts only parent data from the parent's current phase count on, which is where the appended
  // plan begins.
  relocate_appended_attention(parent, plan, arenas, parent.phases.size());
}

void end_attention_source_lifetimes(Schedule& parent, std::span<const AttentionSourceEnd> sources) {
  // Keeps, for each source tensor, the latest end among all sources listing it: ends 12 and 15
  // give 15. The ordered map makes failures report tensors in a fixed order.
  std::map<TensorId, std::uint64_t> ends;
  absl::flat_hash_set<TensorId> tensors;
  for (const AttentionSourceEnd& source : sources) {
    for (const rowwise::RowShardPlacement& shard : source.shards) {
      auto [it, inserted] = ends.emplace(shard.tensor, source.end);
      if (!inserted) it->second = std::max(it->second, source.end);
      tensors.insert(shard.tensor);
    }
  }
  absl::flat_hash_map<TensorId, std::vector<std::size_t>> homes;
  for (const std::size_t index : parent.allocations.indices_for_tensors(tensors)) {
    const AllocationRecord& record = parent.allocations[index];
    // Only home records are collected, and a tensor may have several.
    if (record.kind.is_any_home()) homes[record.tensor].push_back(index);
  }
  for (const auto& [tensor, end] : ends) {
    const auto it = homes.find(tensor);
    if (it == homes.end()) fail_graph("attention source tensor {} has no home allocation", tensor);
    std::vector<std::size_t>& indices = it->second;
    std::sort(indices.begin(), indices.end());
    for (const std::size_t index : indices) {
      // A home record that starts at or after the end cannot have its lifetime cut there, so it
      // fails instead.
      if (parent.allocations[index].live_from >= end) {
        fail_graph("attention source tensor {} is not live for its pack phase", tensor);
      }
    }
    // Every home record of the tensor gets this end in one call.
    parent.allocations.set_live_until(indices, end);
  }
}

}  // namespace ipu_compiler::attention

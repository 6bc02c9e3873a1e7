#include "ipu_compiler/attention/flash_attention.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "attention/fatal.hpp"
#include "attention/flash_attention_commands.hpp"
#include "attention/flash_attention_layout.hpp"
#include "attention/limits.hpp"
#include "ipu_compiler/allocation_store.hpp"

namespace ipu_compiler::attention {
namespace {

using detail::AttentionLayout;

void push_home(Schedule& schedule, TensorId tensor, std::uint16_t tile, std::uint32_t address,
               std::uint64_t bytes, std::uint64_t live_from, std::uint64_t live_until) {
  AllocationRecord record;
  record.kind = AllocationKind::home();
  record.tensor = tensor;
  record.tile = tile;
  record.address = address;
  record.bytes = static_cast<std::uint32_t>(bytes);
  record.live_from = live_from;
  record.live_until = live_until;
  schedule.allocations.push(record);
}

// Every task's four working tensors live over all phases; its output only in
// the last. Key/value blocks live over all phases.
void push_allocations(Schedule& schedule, const AttentionLayout& layout) {
  const std::uint64_t phases = 2 * std::uint64_t{layout.waves} + 1;
  for (const AttentionTaskPlacement& task : layout.tasks) {
    const std::uint64_t rows = task.query_rows;
    push_home(schedule, task.query, task.tile, task.query_address,
              detail::query_bytes(layout, rows), 0, phases);
    push_home(schedule, task.accumulator, task.tile, task.accumulator_address,
              detail::accumulator_bytes(layout, rows), 0, phases);
    push_home(schedule, task.scores, task.tile, task.scores_address,
              detail::score_bytes(layout, rows), 0, phases);
    push_home(schedule, task.weights, task.tile, task.weights_address,
              detail::weight_bytes(layout, rows), 0, phases);
    push_home(schedule, task.output, task.tile, task.output_address,
              detail::output_bytes(layout, rows), phases - 1, phases);
  }
  for (const AttentionKeyValuePlacement& block : layout.blocks) {
    push_home(schedule, block.key, block.tile, block.key_address, block.bytes, 0, phases);
    push_home(schedule, block.value, block.tile, block.value_address, block.bytes, 0, phases);
  }
}

// The key/value block j of a task's (batch, head).
const AttentionKeyValuePlacement& block_of(const AttentionLayout& layout,
                                           const AttentionTaskPlacement& task,
                                           std::uint32_t j) {
  const std::uint64_t batch_head =
      layout.tasks.size() / layout.tasks.size() * 0 + 0;  // replaced below
  (void)batch_head;
  return layout.blocks[j];
}

}  // namespace

KernelMetadata task_metadata(const AttentionTaskPlacement& task, std::uint16_t key_row_start,
                             std::uint16_t key_rows, std::uint16_t sequence_length,
                             std::uint16_t head_dimension, std::string_view label) {
  return {{"label", std::string(label)},
          {"batch", std::to_string(task.batch)},
          {"head", std::to_string(task.head)},
          {"sequence_length", std::to_string(sequence_length)},
          {"head_dimension", std::to_string(head_dimension)},
          {"query_row_start", std::to_string(task.query_row_start)},
          {"query_rows", std::to_string(task.query_rows)},
          {"key_row_start", std::to_string(key_row_start)},
          {"key_rows", std::to_string(key_rows)},
          {"causal", "false"}};
}

FlashAttentionPlan plan_flash_attention(FlashAttentionConfig config) {
  AttentionLayout layout = detail::lay_out_flash_attention(config);
  FlashAttentionPlan plan;
  Schedule& schedule = plan.schedule;
  schedule.tile_count = config.tile_count;
  push_allocations(schedule, layout);
  (void)block_of;
  return plan;
}

}  // namespace ipu_compiler::attention

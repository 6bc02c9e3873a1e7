/*
 * Turns a flash attention config into a Schedule. lay_out_flash_attention fixes every tensor's
 * tile and address, and push_allocations records each one as a home allocation. Each wave then
 * appends an exchange phase followed by a compute phase, and one last compute phase converts every
 * accumulator to FP16. That gives 2 * waves + 1 phases, the count the allocation lifetimes are
 * written against. Per-tile peak SRAM comes from the layout's final cursors, and the plan takes
 * the tasks and blocks by moving them out of the layout.
 */
#include "ipu_compiler/attention/flash_attention.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "attention/flash_attention_commands.hpp"
#include "attention/flash_attention_layout.hpp"
#include "attention/limits.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/attention/block_search.hpp"
#include "ipu_compiler/core/allocation_store.hpp"

namespace ipu_compiler::attention {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

using detail::AttentionLayout;

void push_home(Schedule& schedule, TensorId tensor, std::uint16_t tile, std::uint32_t address,
               std::uint64_t bytes, std::uint64_t live_from, std::uint64_t live_until) {
  // The byte count is narrowed to 32 bits, and live_from and live_until are phase indices in the
  // schedule that plan_flash_attention builds.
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
  // There is one exchange and one compute phase per wave, plus the final phase: 3 waves give 7
  // phases, indices 0 to 6.
  const std::uint64_t phases = 2 * std::uint64_t{layout.waves} + 1;
  for (const AttentionTaskPlacement& task : layout.tasks) {
    const std::uint64_t rows = task.query_rows;
    push_home(schedule, task.query, task.tile, task.query_address, detail::query_bytes(layout, rows), 0,
              phases);
    push_home(schedule, task.accumulator, task.tile, task.accumulator_address,
              detail::accumulator_bytes(layout, rows), 0, phases);
    push_home(schedule, task.scores, task.tile, task.scores_address, detail::score_bytes(layout, rows), 0,
              phases);
    push_home(schedule, task.weights, task.tile, task.weights_address, detail::weight_bytes(layout, rows), 0,
              phases);
    // phases - 1 is the index of the final compute phase, the only phase whose command writes the
    // output (6 of 7 in the example above).
    push_home(schedule, task.output, task.tile, task.output_address, detail::output_bytes(layout, rows),
              phases - 1, phases);
  }
  for (const AttentionKeyValuePlacement& block : layout.blocks) {
    push_home(schedule, block.key, block.tile, block.key_address, block.bytes, 0, phases);
    push_home(schedule, block.value, block.tile, block.value_address, block.bytes, 0, phases);
  }
}

// The key/value block of a task's (batch, head) that starts where key block
// j starts.
const AttentionKeyValuePlacement& block_of(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                                           std::uint32_t j) {
  // This relies on place_key_value_blocks pushing blocks in batch, head, key block order: with 4
  // heads and 3 key blocks, batch 1, head 2, j 1 gives (1*4+2)*3+1 = 19.
  const std::uint64_t batch_head = std::uint64_t{task.batch} * layout.heads + task.head;
  const std::uint64_t index = batch_head * layout.key_blocks + j;
  // The start is recomputed with the same partition, so the check below confirms that the indexed
  // block really is key block j of this head.
  const std::uint16_t start =
      balanced_partition(layout.sequence_length, layout.key_blocks, static_cast<std::uint16_t>(j)).start;
  if (index >= layout.blocks.size() || layout.blocks[index].batch != task.batch ||
      layout.blocks[index].head != task.head || layout.blocks[index].key_row_start != start) {
    ipu_common::fatal("each head has every key block");
  }
  return layout.blocks[index];
}

// Wave w: an exchange phase bringing the wave's K/V blocks to the task tiles
// that do not store them, then a compute phase running every task's four
// codelets per key block.
void append_wave(Schedule& schedule, const AttentionLayout& layout, std::uint32_t wave) {
  Phase::Exchange exchange;
  Phase::Compute compute;
  // The wave covers key blocks [first, end): with 5 key blocks and 2 per wave, wave 2 covers only
  // block 4.
  const std::uint32_t first = wave * layout.blocks_per_wave;
  const std::uint32_t end = std::min<std::uint32_t>(layout.key_blocks, first + layout.blocks_per_wave);
  compute.commands.reserve(std::size_t{end - first} * layout.tasks.size() * 4);
  for (std::uint32_t j = first; j < end; ++j) {
    const std::string_view stage = detail::merge_stage(j, layout.key_blocks);
    // Each block of the wave owns 2 * block_bytes of the exchange window, key first and value
    // right after it. plan_waves caps blocks_per_wave so that the last slot still fits inside the
    // window.
    const std::uint32_t key_staging =
        tile_memory::kExchangeWindowStart + (j - first) * 2 * layout.block_bytes;
    for (const AttentionTaskPlacement& task : layout.tasks) {
      const AttentionKeyValuePlacement& block = block_of(layout, task, j);
      // A block stored on the task's own tile needs no transfer; otherwise key and value each
      // travel from the storing tile to the task tile through the staging slot.
      if (block.tile != task.tile) {
        exchange.transfers.push_back(Transfer{key_staging, block.key, block.bytes, block.tile, task.tile});
        exchange.transfers.push_back(
            Transfer{key_staging + block.bytes, block.value, block.bytes, block.tile, task.tile});
      }
      // Per task and block, the commands are pushed in dependency order: scores feed the softmax,
      // its weights feed the weighted values, and the merge folds scores and weights into the
      // accumulator.
      compute.commands.push_back(detail::scores_command(layout, task, block));
      compute.commands.push_back(detail::softmax_command(layout, task, block));
      compute.commands.push_back(detail::weighted_values_command(layout, task, block));
      compute.commands.push_back(detail::merge_command(layout, task, block, stage));
    }
  }
  schedule.phases.emplace_back(std::move(exchange));
  // This is set after the exchange is pushed, so the compute phase's operation equals its own
  // index in phases.
  compute.operation = schedule.phases.size();
  schedule.phases.emplace_back(std::move(compute));
}

void append_final_phase(Schedule& schedule, const AttentionLayout& layout) {
  Phase::Compute compute;
  compute.operation = schedule.phases.size();
  compute.commands.reserve(layout.tasks.size());
  for (const AttentionTaskPlacement& task : layout.tasks) {
    compute.commands.push_back(detail::final_command(layout, task));
  }
  schedule.phases.emplace_back(std::move(compute));
}

}  // namespace

// Holds the metadata shared by the softmax, weighted-values and merge commands. Every value is a
// decimal string, and causal is always false.
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                 std::uint16_t key_row_start, std::uint16_t key_rows,
                                                 std::uint16_t sequence_length, std::uint16_t head_dimension,
                                                 std::string_view label) {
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

// A config that fails validation or does not fit raises inside lay_out_flash_attention, before any
// schedule is built.
FlashAttentionPlan plan_flash_attention(FlashAttentionConfig config) {
  AttentionLayout layout = detail::lay_out_flash_attention(config);
  FlashAttentionPlan plan;
  Schedule& schedule = plan.schedule;
  schedule.tile_count = config.tile_count;
  push_allocations(schedule, layout);
  schedule.phases.reserve(2 * std::size_t{layout.waves} + 1);
  for (std::uint32_t wave = 0; wave < layout.waves; ++wave) append_wave(schedule, layout, wave);
  append_final_phase(schedule, layout);
  // Only tiles whose cursor moved past data_base get a peak entry; a tile holding nothing is
  // absent rather than zero.
  for (std::size_t tile = 0; tile < layout.cursors.size(); ++tile) {
    if (layout.cursors[tile] > config.data_base) {
      schedule.peak_sram_by_tile.emplace(static_cast<std::uint16_t>(tile),
                                         layout.cursors[tile] - config.data_base);
    }
  }
  // The scalar layout fields read after these moves are not touched by them.
  plan.tasks = std::move(layout.tasks);
  plan.key_value_blocks = std::move(layout.blocks);
  plan.head_dimension = layout.head_dimension;
  plan.padded_head_dimension = layout.padded_head_dimension;
  plan.query_block_rows = layout.query_block_rows;
  plan.key_block_rows = layout.key_block_rows;
  plan.key_block_columns = layout.key_block_columns;
  return plan;
}

}  // namespace ipu_compiler::attention

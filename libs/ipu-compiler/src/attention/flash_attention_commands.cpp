/*
 * Builds the kernel commands of one flash attention task. Each builder fills a CommandParts bundle
 * with a kernel name, a family tag, specialization values, an optional memory ABI, tensors and
 * metadata. make_command turns that bundle into a tile-bound KernelCommand with a fixed alignment
 * and worker count. Kernel names pick a large or small variant by comparing row counts with the
 * layout's largest. The scores tensor is reused: the scores command writes it, the softmax reads
 * it into weights, the weighted values overwrite it, and the merge reads it with the weights into
 * the accumulator.
 */
#include "attention/flash_attention_commands.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attention/limits.hpp"

namespace ipu_compiler::attention::detail {
namespace {

std::string_view size_variant(bool largest) { return largest ? "large" : "small"; }

// Only tasks whose row count equals the largest of all tasks get the large variant; any shorter
// task uses small.
std::string_view query_variant(const AttentionLayout& layout, const AttentionTaskPlacement& task) {
  return size_variant(task.query_rows == layout.largest_query_rows);
}

std::string_view key_variant(const AttentionLayout& layout, const AttentionKeyValuePlacement& block) {
  return size_variant(block.key_rows == layout.largest_key_rows);
}

// Batch, head, query rows [start, end) and key rows [start, end) of a
// per-block family tag.
std::string block_family(std::string_view step, const AttentionTaskPlacement& task,
                         const AttentionKeyValuePlacement& block) {
  // Ranges are end-exclusive. Step qk, batch 0, head 1, queries from 64 for 32 rows and keys from
  // 0 for 128 rows give attention-qk-batch-0-head-1-queries-64-96-keys-0-128.
  return fmt::format("attention-{}-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", step, task.batch, task.head,
                     task.query_row_start, task.query_row_start + task.query_rows, block.key_row_start,
                     block.key_row_start + block.key_rows);
}

// The memory ABI of the two matrix-product codelets: output and inputs 0
// and 1 access sizes; input 0 reads 16 bytes past its block.
KernelAbi product_abi(std::uint64_t output, std::uint64_t input0, std::uint32_t input1) {
  KernelAbi abi;
  abi.input_one_class = false;
  // The output and input 0 sizes arrive as 64-bit products and are narrowed to 32 bits here.
  abi.output_access = static_cast<std::uint32_t>(output);
  abi.input0_access = static_cast<std::uint32_t>(input0);
  abi.input1_access = input1;
  abi.output_extra = 0;
  abi.input0_extra = 16;
  abi.input1_extra = 0;
  return abi;
}

// abi stays empty for the softmax, merge and final commands, and only the final command sets
// arguments.
struct CommandParts {
  std::string kernel;
  std::string family;
  std::vector<std::uint64_t> values;
  std::optional<KernelAbi> abi;
  std::vector<TensorId> inputs;
  TensorId output{};
  std::vector<std::uint32_t> arguments;
  std::map<std::string, std::string> metadata;
};

SharedCommand make_command(const AttentionTaskPlacement& task, CommandParts parts) {
  SpecializationKey key;
  key.values = std::move(parts.values);
  key.kernel = std::move(parts.kernel);
  key.family = std::move(parts.family);
  key.abi = parts.abi;
  // Every attention command is specialised with 8-byte alignment and 6 workers.
  key.alignment = 8;
  key.worker_count = 6;
  KernelCommand command;
  command.inputs = std::move(parts.inputs);
  command.arguments = std::move(parts.arguments);
  command.key = make_specialization_key(std::move(key));
  command.output = parts.output;
  command.metadata = std::move(parts.metadata);
  // The command runs on the task's tile, where its query, scores, weights and accumulator live.
  command.tile = task.tile;
  return make_kernel_command(std::move(command));
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string_view merge_stage(std::uint32_t block, std::uint32_t blocks) {
  // The single-block case is checked first, so block 0 of 1 is single, not initial. With 4 blocks:
  // 0 is initial, 1 and 2 are middle, 3 is final.
  if (blocks == 1) return "single";
  if (block == 0) return "initial";
  if (block + 1 == blocks) return "final";
  return "middle";
}

SharedCommand scores_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                             const AttentionKeyValuePlacement& block) {
  const std::uint64_t rows = task.query_rows;
  CommandParts parts;
  parts.kernel = fmt::format("attention_qk_init_{}_rows", query_variant(layout, task));
  parts.family = block_family("qk", task, block);
  // With 32 rows, padded dimension 64 and 128 key columns, the output access is 32*128*2 = 8192
  // bytes and input 0 is 32*64*2 = 4096, exactly the query's bytes.
  parts.values = {rows, layout.padded_head_dimension, layout.key_block_columns};
  parts.abi =
      product_abi(rows * layout.key_block_columns * 2, rows * layout.padded_head_dimension * 2, block.bytes);
  parts.inputs = {task.query, block.key};
  parts.output = task.scores;
  parts.metadata = {{"label", "FlashAttention QK AMP"},
                    {"batch", decimal(task.batch)},
                    {"head", decimal(task.head)},
                    {"query_rows", decimal(task.query_rows)},
                    {"key_rows", decimal(block.key_rows)}};
  return make_command(task, std::move(parts));
}

SharedCommand softmax_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                              const AttentionKeyValuePlacement& block) {
  CommandParts parts;
  parts.kernel = fmt::format("attention_softmax_{}_query_{}_key_f16", query_variant(layout, task),
                             key_variant(layout, block));
  parts.family = block_family("softmax", task, block);
  // The softmax is specialised on the block's real key rows, not the padded columns the scores
  // were computed over.
  parts.values = {task.query_rows, block.key_rows};
  parts.inputs = {task.scores, task.scores};
  parts.output = task.weights;
  parts.metadata = task_metadata(task, block.key_row_start, block.key_rows, layout.sequence_length,
                                 layout.head_dimension, "FlashAttention block softmax");
  return make_command(task, std::move(parts));
}

SharedCommand weighted_values_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                                      const AttentionKeyValuePlacement& block) {
  const std::uint64_t rows = task.query_rows;
  CommandParts parts;
  parts.kernel = fmt::format("attention_pv_init_{}_rows", query_variant(layout, task));
  // Unlike the scores and softmax tags, this one holds only batch and head, so every query and key
  // block of a head shares it; the merge family does the same.
  parts.family = fmt::format("attention-pv-batch-{}-head-{}", task.batch, task.head);
  parts.values = {rows, layout.key_block_columns, layout.padded_head_dimension};
  parts.abi =
      product_abi(rows * layout.padded_head_dimension * 2, rows * layout.key_block_columns * 2, block.bytes);
  parts.inputs = {task.weights, block.value};
  // This overwrites the scores, which the softmax has already consumed. score_bytes sizes that
  // buffer by the larger of padded head dimension and key columns, so the rows * padded dimension
  // FP16 result fits.
  parts.output = task.scores;
  parts.metadata = task_metadata(task, block.key_row_start, block.key_rows, layout.sequence_length,
                                 layout.head_dimension, "FlashAttention PV AMP");
  return make_command(task, std::move(parts));
}

SharedCommand merge_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                            const AttentionKeyValuePlacement& block, std::string_view stage) {
  CommandParts parts;
  // For example, attention_merge_large_query_middle_block_f16 for a largest task and an inner key
  // block.
  parts.kernel = fmt::format("attention_merge_{}_query_{}_block_f16", query_variant(layout, task), stage);
  parts.family = fmt::format("attention-merge-batch-{}-head-{}", task.batch, task.head);
  parts.values = {task.query_rows, layout.head_dimension};
  parts.inputs = {task.scores, task.weights};
  parts.output = task.accumulator;
  parts.metadata = task_metadata(task, block.key_row_start, block.key_rows, layout.sequence_length,
                                 layout.head_dimension, "FlashAttention FP32 block merge");
  return make_command(task, std::move(parts));
}

SharedCommand final_command(const AttentionLayout& layout, const AttentionTaskPlacement& task) {
  // The argument counts elements in pairs, which is exact because validate demands an even head
  // dimension: 32 rows of 64 give 2048 elements and argument 1024.
  const std::uint64_t elements = std::uint64_t{task.query_rows} * layout.head_dimension;
  CommandParts parts;
  parts.kernel = "attention_f32_to_f16";
  parts.family = fmt::format("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, task.query_row_start,
                             task.query_row_start + task.query_rows);
  parts.values = {task.query_rows, layout.head_dimension};
  parts.inputs = {task.accumulator, task.query};
  parts.output = task.output;
  parts.arguments = {static_cast<std::uint32_t>(ceil_div(elements, 2))};
  parts.metadata = {{"label", "Attention FP16 output"},
                    {"batch", decimal(task.batch)},
                    {"head", decimal(task.head)},
                    {"query_row_start", decimal(task.query_row_start)},
                    {"query_rows", decimal(task.query_rows)}};
  return make_command(task, std::move(parts));
}

}  // namespace ipu_compiler::attention::detail

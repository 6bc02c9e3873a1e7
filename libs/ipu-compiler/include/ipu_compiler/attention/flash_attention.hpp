// The flash attention planner: turns one multi-head attention shape into a
// self-contained schedule fragment on logical tiles that computes
// softmax(Q K^T) V block by block with running FP32 statistics, together with
// the placement of every query task and key/value block. The row-sharded
// appender renumbers and relocates the fragment into its parent schedule; the
// model builder and the run program read the placements (kernel renaming by
// block size, placement printouts).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::attention {

// One attention shape and the per-tile data window the fragment may use.
struct FlashAttentionConfig {
  std::uint32_t data_base = 0;         // first usable byte on every tile; multiple of 8
  std::uint32_t data_limit = 0;        // every tile's data must end at or below it
  std::uint16_t batch = 0;             // sequences
  std::uint16_t query_rows = 0;        // query rows per (batch, head); 0 = sequence_length
  std::uint16_t sequence_length = 0;   // key/value rows per (batch, head)
  std::uint16_t hidden_size = 0;       // model width; a multiple of heads
  std::uint16_t heads = 0;             // head dimension = hidden_size / heads, even
  std::uint16_t query_block_rows = 0;  // requested query block rows; 0 = search
  std::uint16_t key_block_rows = 0;    // requested key block rows; 0 = choose
  std::uint16_t tile_count = 0;        // tiles available; task t runs on tile t

  friend bool operator==(const FlashAttentionConfig&, const FlashAttentionConfig&) = default;
};

// One query task: the rows of one query block of one (batch, head), pinned
// to its own tile. Its five tensors are numbered 5i .. 5i + 4 in field order.
struct AttentionTaskPlacement {
  TensorId query{};        // FP16 query rows x padded head dimension
  TensorId accumulator{};  // FP32 output rows plus running statistics
  TensorId scores{};       // score / weighted-value block, interleaved region
  TensorId weights{};      // FP16 softmax weights of one key block plus statistics
  TensorId output{};       // FP16 result, rows x head dimension
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;  // 0x80000 as planned
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;  // within the (batch, head)
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const AttentionTaskPlacement&, const AttentionTaskPlacement&) = default;
};

// One key/value block of one (batch, head), stored on one tile and streamed
// to the tiles of the tasks that read it.
struct AttentionKeyValuePlacement {
  TensorId key{};    // key_block_columns rows x padded head dimension, FP16
  TensorId value{};  // same shape
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t bytes = 0;  // size of each of the two blocks
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const AttentionKeyValuePlacement&, const AttentionKeyValuePlacement&) = default;
};

// The planned fragment and the placements later steps read.
struct FlashAttentionPlan {
  Schedule schedule;                                         // 2W + 1 phases over tensors numbered from 0
  std::vector<AttentionTaskPlacement> tasks;                 // batch, head, query block order
  std::vector<AttentionKeyValuePlacement> key_value_blocks;  // batch, head, key block order
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;  // head dimension aligned up to 16
  std::uint16_t query_block_rows = 0;       // after clamping to the query rows
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;  // key_block_rows aligned up to 16
};

// Plans one attention shape. Throws CompileError (Graph for a malformed
// shape or one that does not fit the tiles, Memory when the data does not fit
// the window, the interleaved score region or the exchange window).
FlashAttentionPlan plan_flash_attention(FlashAttentionConfig config);

// The profile metadata of one task's per-key-block command: "label" and the
// decimal entries "batch", "head", "sequence_length", "head_dimension",
// "query_row_start", "query_rows", "key_row_start", "key_rows", and "causal"
// = "false".
std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                 std::uint16_t key_row_start, std::uint16_t key_rows,
                                                 std::uint16_t sequence_length, std::uint16_t head_dimension,
                                                 std::string_view label);

// Takes `bytes` from a tile's cursor: aligns the cursor up to 8 (kept even on
// failure), returns it and advances past the bytes. Throws CompileError
// (Memory, "attention allocation overflow") when the end leaves 32 bits.
std::uint32_t allocate(std::uint32_t& cursor, std::uint32_t bytes);

}  // namespace ipu_compiler::attention

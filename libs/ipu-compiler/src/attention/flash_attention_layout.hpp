// The geometry of a flash attention plan before it becomes a schedule: block
// sizes, the tasks and key/value blocks with their tiles, tensor numbers and
// addresses, the tiles' cursors and the waves that stream the key/value
// blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"

namespace ipu_compiler::attention::detail {

struct AttentionLayout {
  std::uint16_t head_dimension = 0;         // d
  std::uint16_t padded_head_dimension = 0;  // D = d aligned up to 16
  std::uint16_t heads = 0;
  std::uint16_t sequence_length = 0;     // S
  std::uint16_t query_blocks = 0;        // Nq per (batch, head)
  std::uint16_t query_block_rows = 0;    // q
  std::uint16_t key_block_rows = 0;      // k
  std::uint16_t key_block_columns = 0;   // C = k aligned up to 16
  std::uint16_t key_blocks = 0;          // Nk per (batch, head)
  std::uint32_t block_bytes = 0;         // one K or V block: C x D x 2
  std::uint32_t blocks_per_wave = 0;     // P
  std::uint32_t waves = 0;               // W
  std::uint16_t largest_query_rows = 0;  // Qmax over the tasks
  std::uint16_t largest_key_rows = 0;    // Kmax over the blocks
  std::vector<AttentionTaskPlacement> tasks;
  std::vector<AttentionKeyValuePlacement> blocks;
  std::vector<std::uint32_t> cursors;  // per tile: end of its data
};

// Bytes of a task's regions (rows = the task's query rows).
std::uint64_t query_bytes(const AttentionLayout& layout, std::uint64_t rows);
std::uint64_t accumulator_bytes(const AttentionLayout& layout, std::uint64_t rows);
std::uint64_t score_bytes(const AttentionLayout& layout, std::uint64_t rows);
std::uint64_t weight_bytes(const AttentionLayout& layout, std::uint64_t rows);
std::uint64_t output_bytes(const AttentionLayout& layout, std::uint64_t rows);

// Validates the configuration, sizes the blocks, places tasks and key/value
// blocks on the tiles' cursors and checks the data window and the waves.
// Throws CompileError as plan_flash_attention documents.
AttentionLayout lay_out_flash_attention(const FlashAttentionConfig& config);

}  // namespace ipu_compiler::attention::detail

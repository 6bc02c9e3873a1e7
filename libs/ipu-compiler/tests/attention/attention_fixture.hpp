// Shapes and helpers shared by the attention tests.
#pragma once

#include <cstdint>
#include <string>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::attention::test {

// `heads` heads of `head_dimension` columns, `rows` query and key rows per
// (batch, head), searched block sizes, data window [0x88000, 0xE8000).
inline FlashAttentionConfig config_of(std::uint16_t batch, std::uint16_t rows, std::uint16_t heads,
                                      std::uint16_t head_dimension, std::uint16_t tiles) {
  FlashAttentionConfig config;
  config.data_base = 0x88000;
  config.data_limit = 0xE8000;
  config.batch = batch;
  config.query_rows = rows;
  config.sequence_length = rows;
  config.hidden_size = static_cast<std::uint16_t>(heads * head_dimension);
  config.heads = heads;
  config.tile_count = tiles;
  return config;
}

using test_support::error_text;
using test_support::expect_graph_error;
using test_support::expect_memory_error;

}  // namespace ipu_compiler::attention::test

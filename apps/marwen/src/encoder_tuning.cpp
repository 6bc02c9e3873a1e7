// Block-shape variables into the encoder tuning record.
#include "marwen/encoder_tuning.hpp"

#include <string_view>

#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"

namespace marwen {

namespace {

struct BlockShapeVariable {
  std::string_view name;
  std::uint16_t SiglipEncoderTuning::*field;
  std::string_view too_large;
};

using T = SiglipEncoderTuning;

constexpr BlockShapeVariable kRowBlocks[] = {
    {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", &T::gemm_row_block_rows, "GEMM row block rows exceed u16"},
    {"IPU_SIGLIP_QKV_ROW_BLOCK_ROWS", &T::qkv_row_block_rows, "QKV row block rows exceed u16"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_ROW_BLOCK_ROWS", &T::attention_output_row_block_rows,
     "attention-output row block rows exceed u16"},
    {"IPU_SIGLIP_MLP_UP_ROW_BLOCK_ROWS", &T::mlp_up_row_block_rows, "MLP-up row block rows exceed u16"},
    {"IPU_SIGLIP_MLP_DOWN_ROW_BLOCK_ROWS", &T::mlp_down_row_block_rows, "MLP-down row block rows exceed u16"},
};

constexpr BlockShapeVariable kColumnsAndAttention[] = {
    {"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", &T::row_gemm_inner_block_columns,
     "row-sharded GEMM inner block columns exceed u16"},
    {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", &T::qkv_inner_block_columns, "QKV inner block columns exceed u16"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", &T::attention_output_inner_block_columns,
     "attention-output inner block columns exceed u16"},
    {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", &T::mlp_up_inner_block_columns,
     "MLP-up inner block columns exceed u16"},
    {"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", &T::gemm_output_block_columns,
     "GEMM output block columns exceed u16"},
    {"IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", &T::qkv_output_block_columns,
     "QKV output block columns exceed u16"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", &T::attention_output_block_columns,
     "attention-output block columns exceed u16"},
    {"IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", &T::mlp_up_output_block_columns,
     "MLP-up output block columns exceed u16"},
    {"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", &T::mlp_down_output_block_columns,
     "MLP-down output block columns exceed u16"},
    {"IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", &T::attention_query_block_rows,
     "attention query block rows exceed u16"},
    {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", &T::attention_key_block_rows,
     "attention key block rows exceed u16"},
};

void read_block_shape(const Environment& env, const BlockShapeVariable& variable,
                      SiglipEncoderTuning& tuning) {
  const std::uint32_t value = env_u32(env, variable.name, 0);
  if (value > 0xffff) throw RunError::config(std::string(variable.too_large));
  tuning.*variable.field = static_cast<std::uint16_t>(value);
}

}  // namespace

SiglipEncoderTuning read_encoder_tuning(const Environment& env) {
  SiglipEncoderTuning tuning;
  for (const auto& variable : kRowBlocks) read_block_shape(env, variable, tuning);
  tuning.automatic_gemm_row_blocks = env_u32(env, "IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", 1) != 0;
  for (const auto& variable : kColumnsAndAttention) read_block_shape(env, variable, tuning);
  return tuning;
}

}  // namespace marwen

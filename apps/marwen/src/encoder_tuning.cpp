// Block-shape variables into the encoder tuning record.
#include "marwen/encoder_tuning.hpp"

#include <algorithm>
#include <string_view>

#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"

namespace marwen {

namespace {

// What a variable sets: a row count, an inner block width (checked against
// the GEMM's inner multiple and the hidden size) or an output block width
// (checked against the GEMM's column blocks). `projection` names the
// projection whose GEMMs read the width; none means every projection.
enum class Role { Rows, Inner, Output };
using Projection = SiglipLinearPrecision SiglipEncoderPrecision::*;

// One table row: binds an environment variable to a 16-bit tuning field and gives the message
// thrown when the parsed value needs more than 16 bits. Role defaults to Rows and projection to
// null, so row entries need only three initializers.
struct BlockShapeVariable {
  std::string_view name;
  std::uint16_t SiglipEncoderTuning::*field;
  std::string_view too_large;
  Role role = Role::Rows;
  Projection projection = nullptr;
};

using T = SiglipEncoderTuning;
using P = SiglipEncoderPrecision;

// These entries are bounded to 16 bits when read but are not in kColumnsAndAttention, so
// check_encoder_tuning never checks their shape.
constexpr BlockShapeVariable kRowBlocks[] = {
    {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", &T::gemm_row_block_rows, "GEMM row block rows exceed u16"},
    {"IPU_SIGLIP_QKV_ROW_BLOCK_ROWS", &T::qkv_row_block_rows, "QKV row block rows exceed u16"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_ROW_BLOCK_ROWS", &T::attention_output_row_block_rows,
     "attention-output row block rows exceed u16"},
    {"IPU_SIGLIP_MLP_UP_ROW_BLOCK_ROWS", &T::mlp_up_row_block_rows, "MLP-up row block rows exceed u16"},
    {"IPU_SIGLIP_MLP_DOWN_ROW_BLOCK_ROWS", &T::mlp_down_row_block_rows, "MLP-down row block rows exceed u16"},
};

// Entries without a projection apply to every projection's GEMMs. The two attention entries keep
// the Rows role, so check_block_shape applies no shape rule to them beyond the 16-bit bound.
constexpr BlockShapeVariable kColumnsAndAttention[] = {
    {"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", &T::row_gemm_inner_block_columns,
     "row-sharded GEMM inner block columns exceed u16", Role::Inner},
    {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", &T::qkv_inner_block_columns, "QKV inner block columns exceed u16",
     Role::Inner, &P::qkv},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", &T::attention_output_inner_block_columns,
     "attention-output inner block columns exceed u16", Role::Inner, &P::attention_output},
    {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", &T::mlp_up_inner_block_columns,
     "MLP-up inner block columns exceed u16", Role::Inner, &P::mlp_up},
    {"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", &T::gemm_output_block_columns,
     "GEMM output block columns exceed u16", Role::Output},
    {"IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", &T::qkv_output_block_columns,
     "QKV output block columns exceed u16", Role::Output, &P::qkv},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", &T::attention_output_block_columns,
     "attention-output block columns exceed u16", Role::Output, &P::attention_output},
    {"IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", &T::mlp_up_output_block_columns,
     "MLP-up output block columns exceed u16", Role::Output, &P::mlp_up},
    {"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", &T::mlp_down_output_block_columns,
     "MLP-down output block columns exceed u16", Role::Output, &P::mlp_down},
    {"IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", &T::attention_query_block_rows,
     "attention query block rows exceed u16"},
    {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", &T::attention_key_block_rows,
     "attention key block rows exceed u16"},
};

// An unset variable reads as 0, the value check_block_shape treats as "the planner chooses". A
// value such as 70000 throws the entry's own message, and text that is not a number is reported by
// env_u32.
void read_block_shape(const Environment& env, const BlockShapeVariable& variable,
                      SiglipEncoderTuning& tuning) {
  const std::uint32_t value = env_u32(env, variable.name, 0);
  if (value > 0xffff) throw RunError::config(std::string(variable.too_large));
  tuning.*variable.field = static_cast<std::uint16_t>(value);
}

// The largest inner multiple among the GEMMs that read the variable's width
// (native FP8 GEMMs need 32, the others 16), over every layer as built.
std::uint32_t inner_multiple(const BlockShapeVariable& variable,
                             std::span<const SiglipEncoderPrecision> effective_precisions) {
  // Starting from the FP16 multiple keeps that value as the floor, so an empty precision list
  // still yields the FP16 multiple.
  std::uint32_t multiple = ipu_compiler::gemm_inner_block_multiple(ipu_compiler::GemmDataType::F16);
  for (const SiglipEncoderPrecision& layer : effective_precisions) {
    for (const Projection projection : {&P::qkv, &P::attention_output, &P::mlp_up, &P::mlp_down}) {
      // With a projection set, only that projection is considered; for example, the QKV entry
      // looks at layer.qkv alone. A null projection takes the largest multiple over all four
      // projections of every layer.
      if (variable.projection != nullptr && variable.projection != projection) continue;
      multiple =
          std::max(multiple, ipu_compiler::gemm_inner_block_multiple(gemm_data_type_code(layer.*projection)));
    }
  }
  return multiple;
}

void check_block_shape(const BlockShapeVariable& variable, const SiglipEncoderTuning& tuning,
                       std::uint16_t hidden_size,
                       std::span<const SiglipEncoderPrecision> effective_precisions) {
  const std::uint16_t value = tuning.*variable.field;
  // Zero leaves the choice to the planner, so it passes every check.
  if (value == 0) return;
  // Output widths are tested against FP16 column-block support whatever the projection's
  // precision, and the message lists 32, 64 and 128 as the accepted widths.
  if (variable.role == Role::Output &&
      !ipu_compiler::gemm_supports_column_block(ipu_compiler::GemmDataType::F16, value)) {
    fail_config("{} is {}; expected 0 (the planner chooses), 32, 64 or 128 output block columns",
                variable.name, value);
  }
  if (variable.role == Role::Inner) {
    const std::uint32_t multiple = inner_multiple(variable, effective_precisions);
    // Example with hidden size 768 and multiple 16: a width of 64 passes (64 % 16 == 0 and 768 %
    // 64 == 0), while 80 fails because 768 % 80 is 48.
    if (value % multiple != 0 || hidden_size % value != 0) {
      fail_config(
          "{} is {}; expected 0 (the planner chooses) or a multiple of {} that divides the hidden size {}",
          variable.name, value, multiple, hidden_size);
    }
  }
}

}  // namespace

// Checks only the column and attention entries, and needs the per-layer precisions as actually
// built. It is therefore a separate step from read_encoder_tuning, run once those precisions are
// known.
void check_encoder_tuning(const SiglipEncoderTuning& tuning, std::uint16_t hidden_size,
                          std::span<const SiglipEncoderPrecision> effective_precisions) {
  for (const auto& variable : kColumnsAndAttention)
    check_block_shape(variable, tuning, hidden_size, effective_precisions);
}

SiglipEncoderTuning read_encoder_tuning(const Environment& env) {
  // Every field named in the two tables is overwritten below; other fields keep their defaults.
  SiglipEncoderTuning tuning;
  for (const auto& variable : kRowBlocks) read_block_shape(env, variable, tuning);
  // Defaults to on when the variable is unset. Any nonzero number turns it on, and 0 turns it off.
  tuning.automatic_gemm_row_blocks = env_u32(env, "IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", 1) != 0;
  for (const auto& variable : kColumnsAndAttention) read_block_shape(env, variable, tuning);
  return tuning;
}

}  // namespace marwen

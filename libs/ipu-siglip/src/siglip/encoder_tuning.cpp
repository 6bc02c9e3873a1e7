// The derived values and debug form of SiglipEncoderTuning, and the layer's
// naming and intermediate-size padding.
#include <fmt/format.h>

#include <initializer_list>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"

namespace ipu_runtime::siglip {
namespace {

// Returns the first value that is not zero, in list order, or zero when all are; a zero tuning
// field therefore means "unset" and defers to the next fallback.
std::uint16_t first_nonzero(std::initializer_list<std::uint16_t> values) noexcept {
  for (const auto v : values) {
    if (v != 0) return v;
  }
  return 0;
}

}  // namespace

// Falls back to 64 columns when row_gemm_inner_block_columns is unset, so this never returns zero,
// and neither do the inner-block accessors built on it.
std::uint16_t SiglipEncoderTuning::default_inner_block() const noexcept {
  return first_nonzero({row_gemm_inner_block_columns, 64});
}
// The QKV-specific field wins over the shared gemm_row_block_rows; zero from both means no
// explicit row block was asked for.
std::uint16_t SiglipEncoderTuning::qkv_explicit_row_block() const noexcept {
  return first_nonzero({qkv_row_block_rows, gemm_row_block_rows});
}
std::uint16_t SiglipEncoderTuning::qkv_inner_block() const noexcept {
  return first_nonzero({qkv_inner_block_columns, default_inner_block()});
}
std::uint16_t SiglipEncoderTuning::qkv_output_preference() const noexcept {
  return first_nonzero({qkv_output_block_columns, gemm_output_block_columns});
}
// Three-level fallback where the caller's default applies only when both fields are unset, e.g.
// fields 0 and 0 with a default of 32 give 32, while fields 0 and 48 give 48.
std::uint16_t SiglipEncoderTuning::attention_output_row_block(
    std::uint16_t default_row_block_rows) const noexcept {
  return first_nonzero({attention_output_row_block_rows, gemm_row_block_rows, default_row_block_rows});
}
std::uint16_t SiglipEncoderTuning::attention_output_inner_block() const noexcept {
  return first_nonzero({attention_output_inner_block_columns, default_inner_block()});
}
std::uint16_t SiglipEncoderTuning::attention_output_preference() const noexcept {
  return first_nonzero({attention_output_block_columns, gemm_output_block_columns});
}
// Like the QKV form, zero means neither the MLP-up field nor the shared row-block field is set.
std::uint16_t SiglipEncoderTuning::mlp_up_explicit_row_block() const noexcept {
  return first_nonzero({mlp_up_row_block_rows, gemm_row_block_rows});
}
std::uint16_t SiglipEncoderTuning::mlp_down_explicit_row_block() const noexcept {
  return first_nonzero({mlp_down_row_block_rows, gemm_row_block_rows});
}
std::uint16_t SiglipEncoderTuning::mlp_up_inner_block() const noexcept {
  return first_nonzero({mlp_up_inner_block_columns, default_inner_block()});
}
std::uint16_t SiglipEncoderTuning::mlp_up_output_preference() const noexcept {
  return first_nonzero({mlp_up_output_block_columns, gemm_output_block_columns});
}
std::uint16_t SiglipEncoderTuning::mlp_down_output_preference() const noexcept {
  return first_nonzero({mlp_down_output_block_columns, gemm_output_block_columns});
}

// Prints the raw fields, not the resolved fallbacks; the doubled braces are fmt escapes for
// literal braces.
std::string SiglipEncoderTuning::debug() const {
  return fmt::format(
      "SiglipEncoderTuning {{ gemm_row_block_rows: {}, qkv_row_block_rows: {}, "
      "attention_output_row_block_rows: {}, mlp_up_row_block_rows: {}, mlp_down_row_block_rows: {}, "
      "automatic_gemm_row_blocks: {}, row_gemm_inner_block_columns: {}, qkv_inner_block_columns: {}, "
      "attention_output_inner_block_columns: {}, mlp_up_inner_block_columns: {}, gemm_output_block_columns: "
      "{}, "
      "qkv_output_block_columns: {}, attention_output_block_columns: {}, mlp_up_output_block_columns: {}, "
      "mlp_down_output_block_columns: {}, attention_query_block_rows: {}, attention_key_block_rows: {} }}",
      gemm_row_block_rows, qkv_row_block_rows, attention_output_row_block_rows, mlp_up_row_block_rows,
      mlp_down_row_block_rows, automatic_gemm_row_blocks, row_gemm_inner_block_columns,
      qkv_inner_block_columns, attention_output_inner_block_columns, mlp_up_inner_block_columns,
      gemm_output_block_columns, qkv_output_block_columns, attention_output_block_columns,
      mlp_up_output_block_columns, mlp_down_output_block_columns, attention_query_block_rows,
      attention_key_block_rows);
}

// Zero-pads to two digits, e.g. layer 3 gives "encoder_layer_03"; layers of 100 or more print all
// their digits.
std::string encoder_layer_name(std::uint64_t layer) { return fmt::format("encoder_layer_{:02}", layer); }

// Rounds up to a multiple of 64: 64 is added only when the size is not already a multiple, then
// the remainder is dropped, e.g. 4304 becomes 4368 and then 4352, while 4352 stays 4352.
std::uint16_t padded_intermediate_size(std::size_t intermediate_size) {
  std::size_t padded = intermediate_size;
  if (padded % 64 != 0) padded += 64;
  const auto narrowed = narrow<std::uint16_t>(padded);
  return static_cast<std::uint16_t>(narrowed - narrowed % 64);
}

}  // namespace ipu_runtime::siglip

// The element types of a GEMM, which select its codelet family. Used by the
// GEMM planner, by the resident placement key of the memory policy and by the
// model builder's per-projection precisions. Everything here is constexpr and
// allocation-free: the per-type byte sizes, block-size rules and codelet names.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace ipu_compiler {

enum class GemmDataType : std::uint8_t {
  F16,           // FP16 inputs and weights
  F16F8Weights,  // FP16 inputs, block-scaled FP8 weights expanded on the tile
  F8F143,        // FP8 inputs and weights, native FP8 arithmetic
  F32,           // FP32 (reference family)
};

// The variant's name as debug forms print it: "F16", "F16F8Weights", ...
constexpr std::string_view gemm_data_type_name(GemmDataType type) noexcept {
  switch (type) {
    case GemmDataType::F16:
      return "F16";
    case GemmDataType::F16F8Weights:
      return "F16F8Weights";
    case GemmDataType::F8F143:
      return "F8F143";
    case GemmDataType::F32:
      return "F32";
  }
  return "F16";
}

inline std::ostream& operator<<(std::ostream& out, GemmDataType type) {
  return out << gemm_data_type_name(type);
}

// Bytes of one element of the left operand (A).
constexpr std::uint32_t gemm_left_element_bytes(GemmDataType type) noexcept {
  switch (type) {
    case GemmDataType::F16:
    case GemmDataType::F16F8Weights:
      return 2;
    case GemmDataType::F8F143:
      return 1;
    case GemmDataType::F32:
      return 4;
  }
  return 2;
}

// Bytes of one element of the right operand (B, the weight) as stored.
constexpr std::uint32_t gemm_right_element_bytes(GemmDataType type) noexcept {
  switch (type) {
    case GemmDataType::F16:
      return 2;
    case GemmDataType::F16F8Weights:
    case GemmDataType::F8F143:
      return 1;
    case GemmDataType::F32:
      return 4;
  }
  return 2;
}

// Bytes of one accumulator (and output) element.
constexpr std::uint32_t gemm_accumulator_element_bytes(GemmDataType type) noexcept {
  return type == GemmDataType::F32 ? 4 : 2;
}

// The number that an inner block's column count must be a multiple of.
constexpr std::uint32_t gemm_inner_block_multiple(GemmDataType type) noexcept {
  switch (type) {
    case GemmDataType::F16:
    case GemmDataType::F16F8Weights:
      return 16;
    case GemmDataType::F8F143:
      return 32;
    case GemmDataType::F32:
      return 8;
  }
  return 16;
}

// Whether `columns` is an allowed output (and weight) column block: 32, 64 or
// 128, and only 64 for F32.
constexpr bool gemm_supports_column_block(GemmDataType type, std::uint32_t columns) noexcept {
  if (type == GemmDataType::F32) return columns == 64;
  return columns == 32 || columns == 64 || columns == 128;
}

// The stem shared by the type's codelet names ("gemm_f16", "gemm_f8", ...).
constexpr std::string_view gemm_codelet_stem(GemmDataType type) noexcept {
  switch (type) {
    case GemmDataType::F16:
      return "gemm_f16";
    case GemmDataType::F16F8Weights:
      return "gemm_f16_f8w";
    case GemmDataType::F8F143:
      return "gemm_f8";
    case GemmDataType::F32:
      return "gemm_f32";
  }
  return "gemm_f16";
}

// The codelet of one product: `init` overwrites the accumulator (first inner
// block of a job) instead of adding to it; `small_rows` selects the variant
// for the smaller of the two balanced row-block heights.
constexpr std::string_view kernel_operation(GemmDataType type, bool init, bool small_rows) noexcept {
  constexpr std::string_view names[4][4] = {
      {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
       "gemm_f16_accumulate_large_rows"},
      {"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_accumulate_small_rows",
       "gemm_f16_f8w_accumulate_large_rows"},
      {"gemm_f8_init_small_rows", "gemm_f8_init_large_rows", "gemm_f8_accumulate_small_rows",
       "gemm_f8_accumulate_large_rows"},
      {"gemm_f32_init_small_rows", "gemm_f32_init_large_rows", "gemm_f32_accumulate_small_rows",
       "gemm_f32_accumulate_large_rows"},
  };
  const auto row = static_cast<std::size_t>(type) & 3u;
  const std::size_t column = (init ? 0u : 2u) + (small_rows ? 0u : 1u);
  return names[row][column];
}

}  // namespace ipu_compiler

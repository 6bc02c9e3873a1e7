// Helpers of the native kernels: checked FP16 reads and writes of tile
// memory, the C16 block index, the parameters a variant name carries, and the
// kernels of each source file for the table in kernels.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "emulated_card/kernels.hpp"

namespace emulated_card::kernel_support {

std::vector<float> read_f16(const KernelCall& call, std::uint32_t address, std::uint64_t count);
void write_f16(const KernelCall& call, std::uint32_t address, const std::vector<float>& values);
std::vector<std::uint8_t> read_bytes(const KernelCall& call, std::uint32_t address, std::uint64_t length);
void write_bytes(const KernelCall& call, std::uint32_t address, std::span<const std::uint8_t> bytes);

// Position inside a group of 16 columns that holds column `column` under
// the 16-column interleave (position p holds column (p & 1) + 2 (p >> 2) +
// 4 (p & 2): 0, 1, 8, 9, 2, 3, 10, 11, ...).
constexpr std::uint64_t interleave16_position(std::uint64_t column) {
  return (column & 1) + 4 * ((column >> 1) & 3) + 2 * ((column >> 3) & 1);
}

// Index of (row, column) inside an A16 matrix of `rows` rows: 16-column
// panels left to right, row i of a panel the 16 values at i x 16.
constexpr std::uint64_t a16_index(std::uint64_t row, std::uint64_t column, std::uint64_t rows) {
  return (column / 16) * 16 * rows + row * 16 + column % 16;
}

// Index of (row, column) inside a C16 block of `rows` rows (GEMM outputs):
// the A16 panels with each row's 16 values in the interleave order, as the
// host's bias blocks (block order 7) lie.
constexpr std::uint64_t c16_index(std::uint64_t row, std::uint64_t column, std::uint64_t rows) {
  return (column / 16) * 16 * rows + row * 16 + interleave16_position(column % 16);
}

// Index of (k, j) inside a GEMM weight block of `inner` rows (a multiple of
// `g`): tiles of g rows by 16 columns taken down the rows first, each tile
// column after column (g values of one column), its columns in the
// interleave order; g = 16 for FP16 weights (block order 4), 32 for native
// FP8 weights (block order 5).
constexpr std::uint64_t weight_index(std::uint64_t k, std::uint64_t j, std::uint64_t inner, std::uint64_t g = 16) {
  const std::uint64_t tile = (j / 16) * (inner / g) + k / g;
  return tile * 16 * g + interleave16_position(j % 16) * g + k % g;
}

// An A16 matrix (rows x columns, columns a multiple of 16 or a single panel)
// to row-major values and back.
std::vector<float> a16_to_row_major(const std::vector<float>& a16, std::uint32_t rows, std::uint32_t columns);
std::vector<float> row_major_to_a16(const std::vector<float>& values, std::uint32_t rows, std::uint32_t columns);

// The number after `key` (e.g. "_rows_") in a variant name; ExecutionError
// naming the kernel when absent.
std::uint32_t name_parameter(const KernelCall& call, std::string_view key);

// Stochastic rounding (KERNELS.md): the uniform fractions (13-bit values /
// 2^13) for `n` output elements, six contiguous ranges of ceil(n / 6), worker
// w drawing for the w-th in order from the tile's generator w.
std::vector<float> draw_fractions(const KernelCall& call, std::uint64_t n);
// FP32 to the FP16 grid, rounded down after adding `fraction` of a unit in
// the last place (exact on the grid; beyond 65504 infinity).
float round_f16_stochastic(float x, float fraction);
// x to an f143 code: saturating at 240, NaN 0x80, below 2^-11 zero; to
// nearest even, or stochastically with `fraction`.
std::uint8_t quantize_f143(float x, bool stochastic, float fraction);

// One GEMM block call ($2 output C16, $3 left A16 or A32, $4 weight block)
// of the given shape; the kernel's name picks FP16 or native FP8.
void gemm_block(const KernelCall& call, std::uint32_t rows, std::uint32_t inner, std::uint32_t output,
                bool accumulate);

void gemm_init(const KernelCall& call);
void gemm_accumulate(const KernelCall& call);
void add_bias_f16_c16(const KernelCall& call);
void gelu_f16_c16_to_a16(const KernelCall& call);
void relayout_f16_c16_to_a16(const KernelCall& call);
void layer_norm_affine_f16(const KernelCall& call);
void add_layer_norm_affine_f16(const KernelCall& call);
void check_finite_f16(const KernelCall& call);
void expand_f8_f143_to_f16(const KernelCall& call);
void quantize_a16_to_a32_f143(const KernelCall& call);
void quantize_reblock_a16_to_a32_f143(const KernelCall& call);
void reblock_f16(const KernelCall& call);
void attention_pack(const KernelCall& call);
void attention_unpack_head(const KernelCall& call);
void attention_qk(const KernelCall& call);
void attention_pv(const KernelCall& call);
void attention_softmax(const KernelCall& call);
void attention_merge(const KernelCall& call);
void attention_f32_to_f16(const KernelCall& call);

}  // namespace emulated_card::kernel_support

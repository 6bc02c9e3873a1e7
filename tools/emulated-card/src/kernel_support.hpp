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

// Index of (row, column) inside a C16 block of `rows` rows: 16-column panels
// left to right, inside a panel the rows from the top, 16 values per row.
constexpr std::uint64_t c16_index(std::uint64_t row, std::uint64_t column, std::uint64_t rows) {
  return (column / 16) * 16 * rows + row * 16 + column % 16;
}

// The number after `key` (e.g. "_rows_") in a variant name; ExecutionError
// naming the kernel when absent.
std::uint32_t name_parameter(const KernelCall& call, std::string_view key);

void gemm_init(const KernelCall& call);
void gemm_accumulate(const KernelCall& call);
void add_bias_f16_c16(const KernelCall& call);
void gelu_f16_c16_to_a16(const KernelCall& call);
void relayout_f16_c16_to_a16(const KernelCall& call);
void layer_norm_affine_f16(const KernelCall& call);
void add_layer_norm_affine_f16(const KernelCall& call);
void check_finite_f16(const KernelCall& call);
void expand_f8_f143_to_f16(const KernelCall& call);

}  // namespace emulated_card::kernel_support

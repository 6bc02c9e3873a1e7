// FP8 (f143) weight and input scales: once the model builder has quantised a
// GEMM's weights, these setters write each weight block's signed power-of-two
// scale into the kernel commands that consume the block, within the phase
// range of that GEMM. Expanded FP8 weights get the scale of their expansion
// command; native FP8 products get the 6-bit sum of input and weight scales.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler {

// Sets argument 1 of every "expand_f8_f143_to_f16" command in phases
// [first, end) whose input 0 is one of the weight blocks to that block's scale
// (its 8 bits zero-extended), and the metadata entry "f143_scale" when the
// command has metadata. Every block must be updated at least once. Throws
// CompileError (Graph); commands updated before an error stay updated.
void set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t end,
                                          std::span<const BlockPlacement> weight_blocks,
                                          std::span<const std::int8_t> scales);

// Sets argument 0 of every "gemm_f8_*" command in phases [first, end) whose
// input 1 is one of the weight blocks to (input_scale + scale) & 0x3f, the sum
// being required in -32..31, and the metadata entries "f143_input_scale" and
// "f143_weight_scale" when the command has metadata. Every block must be
// updated at least once. Throws CompileError (Graph).
void set_native_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t end,
                                                 std::int8_t input_scale,
                                                 std::span<const BlockPlacement> weight_blocks,
                                                 std::span<const std::int8_t> scales);

}  // namespace ipu_compiler

// The packaging attempt's last look at its kernel calls before it builds the
// application: every operand of every compute step of the lowered programs,
// at the address the tile program hands the kernel and for the bytes the
// kernel's memory ABI says it touches, must lie in tile SRAM, stay out of the
// memory elements that hold the tile's code, keep off the element of its
// partner operand and, where the ABI asks, lie in interleaved memory. Called
// by the consistency checks after the final emission.
#pragma once

#include <span>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

// Checks, in parallel over the tiles, the compute steps of `programs` (one per
// tile) against `executable_elements` (the same tile's whole code-holding
// memory elements; a tile without an entry holds no code). Per compute step:
// with a memory ABI, inputs 0 and 1 must exist ("kernel {} memory ABI refers
// to missing input {}"); then the inputs in order and the output, each:
//   1. inside tile SRAM: "kernel {} phase {} tile {} resolves {} tensor {}
//      outside tile SRAM at 0x{:x} for {} bytes";
//   2. touching no executable element: "kernel {} phase {} tile {} resolves
//      {} tensor {} to 0x{:x} in executable element 0x{:x}..0x{:x}";
//   3. with an ABI, the output shares no element with input 0: "kernel {}
//      phase {} tile {} maps {} tensor {} at 0x{:x} and {} tensor {} at
//      0x{:x} to effective memory element {} (0x{:x}..0x{:x})";
//   4. with an ABI, the output (and input 1 when the ABI flags it) inside
//      0x80000..0x88000: "kernel {} phase {} tile {} resolves {} tensor {}
//      outside required interleaved memory at 0x{:x} for {} bytes".
// Roles print as "input" or "output". Throws RuntimeError with the first
// failure of the lowest failing tile, or the key's CompileError.
void check_kernel_operands(std::span<const ipu_compiler::LoweredTileProgram> programs,
                           std::span<const AddressRanges> executable_elements);

}  // namespace ipu_runtime

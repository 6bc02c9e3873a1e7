// The bias add of a linear layer over a GEMM's C16 output blocks: one resident
// bias block (one row of the column block's bias values) per column block,
// sent to every other tile that holds output blocks of that column and added
// in place to each output block, in one exchange and one compute phase.
// Callers: the linear-layer and encoder-layer builders and the attention
// pooling head, right after the GEMM; they bind the returned bias blocks to
// the model's bias values.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler {

// Places one bias block per block column index (0 .. the largest, in index
// order) on the tile of the first output block of that column, in free SRAM
// of the arenas (alignment 8) that no allocation of the schedule ever uses;
// then appends an exchange phase that sends each bias block once to every
// other tile and a compute phase with one "add_bias_f16_c16" command per
// output block. Throws CompileError: Graph "C16 bias add requires
// 16-column-aligned output blocks and aligned SRAM" (nothing changed), Graph
// "C16 output has a missing column block", the arena allocation's Memory
// errors, Memory "C16 bias staging address overflow" and "C16 bias staging
// exhausts tile {} exchange window". Records pushed before an error stay.
std::vector<BlockPlacement> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                          std::span<const BlockPlacement> output_blocks,
                                                          std::span<const SramRegion> arenas);

}  // namespace ipu_compiler

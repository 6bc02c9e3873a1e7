// Blocked GeLU: applies GeLU to every C16 output block of a GEMM and writes
// the result as an A16 block of the same shape, the blocked input of the next
// GEMM. A result stays on its block's tile when that tile has room in the
// given arenas; otherwise it goes to a tile of its own, chosen by least arena
// occupancy, and the block's panels travel there through the exchange staging
// window in chunks. The model builder appends it for every MLP.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::rowwise {

// Returns one output block per input block, in input order, with the input's
// indices and extent and a new tensor, address and tile. Appends one compute
// phase when every output stays on its tile, otherwise an exchange and a
// compute phase per chunk pair. Every block's tile must be below the
// schedule's tile count. Throws CompileError (Graph for a malformed request,
// Memory when an output cannot be placed or a spilled block has too many rows
// for one transfer); no phase is appended then, records already pushed stay.
std::vector<BlockPlacement> append_c16_to_a16_blocks_gelu_f16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const SramRegion> arenas);

}  // namespace ipu_compiler::rowwise

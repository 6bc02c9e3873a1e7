// Resident homes of a blocked GEMM's A, B and C blocks in the per-tile
// operand region: each operand block goes to the least-loaded tile that does
// not consume it, output blocks to the tile after their job's tile.
#pragma once

#include <vector>

#include "gemm/gemm_geometry.hpp"
#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/block_placement.hpp"

namespace ipu_compiler::gemm_detail {

struct GemmHomes {
  std::vector<BlockPlacement> left;    // by row block, then inner block
  std::vector<BlockPlacement> right;   // by inner block, then column block
  std::vector<BlockPlacement> output;  // by row block, then column block
};

// Places every block and appends one resident Home record per block to
// `records`, in the order A, B, C. Throws CompileError (Memory) when a tile's
// homes pass the region's limit or an address overflows.
GemmHomes place_gemm_homes(const BlockedGemmConfig& config, const GemmGeometry& geometry,
                           std::vector<AllocationRecord>& records);

}  // namespace ipu_compiler::gemm_detail

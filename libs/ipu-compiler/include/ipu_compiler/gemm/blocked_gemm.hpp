// The blocked GEMM planner: turns C = A x B into a self-contained schedule.
// A, B and C are cut into blocks with resident homes in a per-tile operand
// region; every output block is one job on one tile, and the jobs run in
// waves in which the inner blocks stream through the tiles' exchange windows
// (one exchange and one compute phase per sub-wave), an accumulator in the
// interleaved memory element collects the products, and a store exchange and
// compute phase copy the finished accumulators into the output homes.
// Callers: the appended GEMM under a memory policy, the GEMM over row-sharded
// inputs and the run program's patch embedding.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/gemm/blocked_gemm_config.hpp"

namespace ipu_compiler {

// A planned GEMM. Tensor ids count from 0 within the plan (A = row blocks x
// inner blocks, B = inner blocks x column blocks, C = row blocks x column
// blocks): A blocks r*g+i, B blocks A+i*n+c, output blocks A+B+j,
// accumulators A+B+C+j, expanded FP8 weight scratch A+B+2C+j, store chunks
// A+B+3C+2j+k. On a single tile the store reads each chunk in place through
// a view of the accumulator, A+B+5C+2j+k, instead of sending it to itself.
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left_blocks;    // by row block, then inner block
  std::vector<BlockPlacement> right_blocks;   // by inner block, then column block
  std::vector<BlockPlacement> output_blocks;  // by row block, then column block
};

// Plans the GEMM. Throws CompileError (Graph for a malformed request, Memory
// when the blocks do not fit); returns no partial plan.
BlockedGemmPlan plan_blocked_gemm(BlockedGemmConfig config);

// Shifts every tensor id of the plan (blocks, allocation records and alias
// sources, transfers, command inputs and outputs) by `offset`, copying shared
// commands before changing them. Throws CompileError (Graph) "GEMM tensor ID
// overflow" on a sum above 2^64 - 1; changes made before it remain.
void remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t offset);

}  // namespace ipu_compiler

// The blocked GEMM over an activation already on the tiles: the left operand
// given as A16 row shards (the row-wise planners' and attention output's
// layout) or as distributed A16 blocks (the blocked GeLU's output). The GEMM
// is appended under the memory policy, its left blocks are filled from the
// activation in waves of one exchange and one compute phase (remote pieces
// staged in the exchange window, each piece copied, reblocked or quantised
// into its left block by one command), and the GEMM's own phases follow.
// Callers: the model builder's encoder layers, attention pooling head and
// linear layers, which bind the weight blocks to host data and feed the
// output blocks to the bias add, the GeLU or the row reblocking.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/gemm/blocked_gemm_config.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_compiler {

// The appended GEMM's weight blocks and C16 output blocks, with the tensor ids
// and addresses they have in the parent schedule.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right_blocks;
  std::vector<BlockPlacement> output_blocks;
};

// Appends C = A x B where the shards hold whole rows of A (every shard's
// columns equal the inner dimension). Throws CompileError: Graph "A16
// composition requires an FP16 GEMM" (F32), Memory "invalid tile-memory
// policy", the appended GEMM's errors, Graph "A16 input columns do not all
// match {}", "GEMM row block {}..{} has only {} A16 source rows", the
// reblocking limits, the window partition's errors, Memory "A16 staging
// address overflow" and "A16 GEMM input staging exhausts tile {} exchange
// window", and the splice's errors. Nothing is rolled back.
AppendedBlockedGemm append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> shards, const BlockedGemmConfig& config,
    const MemoryPolicy& policy);

// The same where A is given as A16 blocks; a left block takes its rows from
// the blocks of exactly its column range. Its own texts: "A16 block
// composition requires an FP16 GEMM", "GEMM input block ({}, {}) has only {}
// source rows" and "distributed A16 GEMM input staging exhausts tile {}
// exchange window".
AppendedBlockedGemm append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> blocks, const BlockedGemmConfig& config,
    const MemoryPolicy& policy);

}  // namespace ipu_compiler

// The 10-bit packing of two row counts or offsets into one codelet argument,
// shared by every codelet that moves rows between A16 layouts: the GEMM's
// input placement over row shards and distributed blocks (gemm area) and the
// row reblocking planner (rowwise area).
#pragma once

#include <cstdint>

namespace ipu_compiler {

// The largest row count or offset that one 10-bit field holds, plus one.
inline constexpr std::uint32_t kReblockRowLimit = 1024;

// a + b x 2^10 when both are below 1024 (tested as (a OR b) < 1024).
// Throws CompileError (Graph) "row reblocking supports per-shard dimensions
// and offsets below 1024" otherwise.
std::uint32_t pack_reblock_row_pair(std::uint16_t a, std::uint16_t b);

}  // namespace ipu_compiler

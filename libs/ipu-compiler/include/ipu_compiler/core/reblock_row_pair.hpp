// The 10-bit packing of two per-shard row counts or offsets into one codelet
// argument word, shared by the row reblocking planner and the GEMM over
// row-sharded inputs, whose reblock codelets read rows in 10-bit fields.
#pragma once

#include <cstdint>

namespace ipu_compiler {

// The largest row count or offset (exclusive) a 10-bit field holds.
inline constexpr std::uint32_t kReblockRowLimit = 1024;

// a + b * 2^10 when both are below 1024. Throws CompileError (Graph) "row
// reblocking supports per-shard dimensions and offsets below 1024" otherwise.
std::uint32_t pack_reblock_row_pair(std::uint16_t a, std::uint16_t b);

}  // namespace ipu_compiler

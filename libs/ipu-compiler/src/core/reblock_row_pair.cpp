/*
 * Packs two row values into one reblocking argument as a + b * kReblockRowLimit, rejecting input
 * at or above the limit.
 */
#include "ipu_compiler/core/reblock_row_pair.hpp"

#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {

std::uint32_t pack_reblock_row_pair(std::uint16_t a, std::uint16_t b) {
  if ((std::uint32_t{a} | b) >= kReblockRowLimit) {
    fail_graph("row reblocking supports per-shard dimensions and offsets below {}", kReblockRowLimit);
  }
  return std::uint32_t{a} + std::uint32_t{b} * kReblockRowLimit;
}

}  // namespace ipu_compiler

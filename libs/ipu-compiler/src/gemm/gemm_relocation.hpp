// Relocation of a rotated GEMM plan's block homes into free SRAM of the
// parent's tiles: the placement attempts of the appended GEMM.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_compiler::gemm_detail {

// Moves every block home (A and C blocks into the policy's transient
// regions, B blocks into its resident regions) on the plan as rotated by
// extra tile steps, trying extra = 0, 1, ... until one placement succeeds.
// On success the plan's addresses are rewritten (its tiles are not: the
// caller rotates by the returned extra); returns that extra rotation. After
// one failed attempt per tile, throws CompileError (Memory) "no tile rotation
// can place appended GEMM: {}" with the last attempt's error.
std::uint16_t relocate_gemm_homes(const Schedule& parent, BlockedGemmPlan& plan,
                                  const BlockedGemmConfig& config, const MemoryPolicy& policy);

}  // namespace ipu_compiler::gemm_detail

// Parents for the appended-GEMM and bias tests: schedules with hand-pushed
// records, the card's memory policy, and the splice the composers make after
// planning an appended GEMM (renumber, shorten the A and C homes, append).
#pragma once

#include <cstdint>
#include <vector>

#include "gemm_test_support.hpp"
#include "ipu_compiler/gemm/appended_gemm.hpp"
#include "ipu_compiler/lifetime/schedule_composition.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_compiler::gemm_test {

inline Schedule empty_schedule(std::uint16_t tiles, std::size_t phases = 0) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p) schedule.phases.emplace_back(Phase::Exchange{});
  return schedule;
}

inline void push_home(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                      std::uint64_t live_from = 0, std::uint64_t live_until = kOpenEnd) {
  schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                             .tensor = schedule.allocations.next_tensor_id(),
                                             .tile = tile,
                                             .address = address,
                                             .bytes = bytes,
                                             .live_from = live_from,
                                             .live_until = live_until});
}

// Resident data top-down from the high ordinary element, transient data in
// the low ordinary element first (the run program's default orders).
inline MemoryPolicy card_policy() {
  using E = Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// What the composers do with an appended plan, without input staging.
inline void splice(Schedule& parent, BlockedGemmPlan& plan) {
  remap_gemm_tensors(plan, parent.allocations.next_tensor_id().value);
  prepare_appended_gemm_lifetimes(plan);
  append_child_schedule(parent, plan.schedule);
}

// The tile shift between a plan and the same plan before rotation.
inline std::uint16_t rotation_between(const BlockedGemmPlan& plain, const BlockedGemmPlan& rotated,
                                      std::uint16_t tiles) {
  return static_cast<std::uint16_t>((rotated.right_blocks[0].tile + tiles - plain.right_blocks[0].tile) %
                                    tiles);
}

}  // namespace ipu_compiler::gemm_test

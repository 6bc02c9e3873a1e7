// Small schedules for the memory tests: a tile count, a number of empty phases
// and allocation records pushed one by one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::memory_test {

inline constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

Schedule make_schedule(std::uint16_t tiles, std::size_t phases = 0);

std::uint16_t tile_count(const Schedule& schedule);

void push_home(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
               std::uint64_t live_from, std::uint64_t live_until);

inline void push_permanent(Schedule& schedule, std::uint16_t tile, std::uint32_t address,
                           std::uint32_t bytes) {
  push_home(schedule, tile, address, bytes, 0, kOpen);
}

void push_alias(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                std::uint64_t live_from, std::uint64_t live_until);

void push_staging(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                  std::uint64_t live_from, std::uint64_t live_until);

// A policy whose resident and transient regions are the given lists.
MemoryPolicy policy_with(std::vector<SramRegion> resident, std::vector<SramRegion> transient);

}  // namespace ipu_compiler::memory_test

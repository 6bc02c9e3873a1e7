// What the memory area reads of a schedule: its tile count, phase count and the
// allocation records, seen through one small view so that the measurements and
// optimisers share one notion of a permanent home allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "ipu_compiler/schedule.hpp"

namespace ipu_compiler::memory_detail {

inline constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

struct AllocationView {
  bool home = false;  // kind Home (not an alias, not exchange staging)
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;

  // A home allocation live from phase 0 with the open end.
  bool permanent() const noexcept { return home && live_from == 0 && live_until == kOpenEnd; }
};

std::uint16_t tile_count_of(const Schedule& schedule);
std::size_t phase_count_of(const Schedule& schedule);
std::size_t allocation_count_of(const Schedule& schedule);
AllocationView allocation_at(const Schedule& schedule, std::size_t index);

// Calls fn(index, view) for every allocation record in index order.
template <typename F>
void for_each_allocation(const Schedule& schedule, F&& fn) {
  const std::size_t count = allocation_count_of(schedule);
  for (std::size_t i = 0; i < count; ++i) fn(i, allocation_at(schedule, i));
}

// Stops with std::logic_error when an allocation's tile is outside the schedule
// (an invariant that schedule validation guarantees).
void require_tile_in_schedule(std::uint16_t tile, std::uint16_t tile_count);

}  // namespace ipu_compiler::memory_detail

// What the memory area reads of a schedule: its tile count, phase count and the
// allocation records, with the one notion of a permanent home allocation that
// the measurements and optimisers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::memory_detail {

// A home allocation (kind Home) live from phase 0 with the open end.
inline bool is_permanent(const AllocationRecord& record) noexcept {
  return record.kind.is_home() && record.is_resident();
}

inline std::uint16_t tile_count_of(const Schedule& schedule) noexcept { return schedule.tile_count; }
inline std::size_t phase_count_of(const Schedule& schedule) noexcept { return schedule.phases.size(); }
inline std::size_t allocation_count_of(const Schedule& schedule) noexcept {
  return schedule.allocations.size();
}

// Calls fn(index, record) for every allocation record in index order.
template <typename F>
void for_each_allocation(const Schedule& schedule, F&& fn) {
  const auto& records = schedule.allocations.records();
  for (std::size_t i = 0; i < records.size(); ++i) fn(i, records[i]);
}

// Stops the run when an allocation's tile is outside the schedule (an
// invariant that schedule validation guarantees).
void require_tile_in_schedule(std::uint16_t tile, std::uint16_t tile_count);

}  // namespace ipu_compiler::memory_detail

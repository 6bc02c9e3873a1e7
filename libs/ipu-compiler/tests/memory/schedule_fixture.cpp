/*
 * Builds small schedules for the memory tests. A schedule is a tile count plus empty exchange
 * phases, and allocation records are appended one at a time. Each push gives its record the next
 * tensor id, so ids follow push order starting at 1. policy_with sets a default MemoryPolicy's
 * resident and transient region lists.
 */
#include "schedule_fixture.hpp"

namespace ipu_compiler::memory_test {

namespace {

// Ids are the record count plus one, so the first pushed record is TensorId(1).
TensorId next_tensor(const Schedule& schedule) { return TensorId(schedule.allocations.size() + 1); }

void push(Schedule& schedule, AllocationKind kind, std::uint16_t tile, std::uint32_t address,
          std::uint32_t bytes, std::uint64_t live_from, std::uint64_t live_until) {
  schedule.allocations.push(
      AllocationRecord{kind, next_tensor(schedule), tile, address, bytes, live_from, live_until});
}

}  // namespace

Schedule make_schedule(std::uint16_t tiles, std::size_t phases) {
  Schedule schedule;
  schedule.tile_count = tiles;
  for (std::size_t p = 0; p < phases; ++p) schedule.phases.push_back(Phase::Exchange{});
  return schedule;
}

std::uint16_t tile_count(const Schedule& schedule) { return schedule.tile_count; }

void push_home(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
               std::uint64_t live_from, std::uint64_t live_until) {
  push(schedule, AllocationKind::home(), tile, address, bytes, live_from, live_until);
}

void push_alias(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                std::uint64_t live_from, std::uint64_t live_until) {
  // Every alias points at TensorId(1), the first record pushed into the schedule.
  push(schedule, AllocationKind::home_alias(TensorId(1)), tile, address, bytes, live_from, live_until);
}

void push_staging(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                  std::uint64_t live_from, std::uint64_t live_until) {
  // The staging kind is keyed by the phase where the record becomes live.
  push(schedule, AllocationKind::exchange_staging(live_from), tile, address, bytes, live_from, live_until);
}

MemoryPolicy policy_with(std::vector<SramRegion> resident, std::vector<SramRegion> transient) {
  MemoryPolicy policy;
  policy.resident_regions = std::move(resident);
  policy.transient_regions = std::move(transient);
  return policy;
}

}  // namespace ipu_compiler::memory_test

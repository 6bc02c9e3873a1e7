#include "ipu_compiler/lifetime/schedule_composition.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>  // std::in_range, used by ipu_common/checked.hpp

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "lifetime/model_access.hpp"

namespace ipu_compiler {

namespace {

template <typename T>
T shifted(T value, T shift, const char* quantity) {
  auto sum = ipu_common::checked_add<T>(value, shift);
  if (!sum) throw CompileError::graph(ipu_common::overflow_message(quantity));
  return *sum;
}

}  // namespace

void append_child_schedule(Schedule& parent, Schedule& child) {
  using namespace lifetime_detail;
  if (child.tile_count != parent.tile_count) {
    fail_graph("composed schedules have different tile counts");
  }
  const std::size_t shift = parent.phases.size();

  // Shifting edits the child's records in place; mutable access drops the
  // child's lazily built index, which is not rebuilt.
  for (AllocationRecord& record : child.allocations.records_mut()) {
    if (!record.is_resident()) {
      const std::uint64_t live_from = shifted<std::uint64_t>(record.live_from, shift, "allocation phase");
      std::uint64_t live_until = record.live_until;
      if (live_until != kOpenEnd) {
        live_until = shifted<std::uint64_t>(live_until, shift, "allocation phase");
        // A finite end shifted onto the open-end value would silently make
        // the record live to the end of the schedule.
        if (live_until == kOpenEnd) {
          throw CompileError::graph(ipu_common::overflow_message("allocation phase"));
        }
      }
      record.live_from = live_from;
      record.live_until = live_until;
    }
    if (record.kind.is_exchange_staging()) {
      record.kind =
          AllocationKind::exchange_staging(shifted<std::size_t>(record.kind.phase(), shift, "staging phase"));
    }
  }
  for (Phase& phase : child.phases) {
    if (Phase::Compute* compute = phase.if_compute()) {
      compute->operation = shifted<std::uint64_t>(compute->operation, shift, "operation ID");
    }
  }

  // Nothing below can fail: the parent only changes from here on.
  parent.allocations.append(child.allocations);
  auto& parent_phases = parent.phases;
  auto& child_phases = child.phases;
  parent_phases.insert(parent_phases.end(), std::make_move_iterator(child_phases.begin()),
                       std::make_move_iterator(child_phases.end()));
  child_phases.clear();

  auto& parent_peaks = parent.peak_sram_by_tile;
  for (const auto& [tile, bytes] : child.peak_sram_by_tile) {
    auto [it, inserted] = parent_peaks.try_emplace(tile, bytes);
    if (!inserted) it->second = std::max(it->second, bytes);
  }
}

}  // namespace ipu_compiler

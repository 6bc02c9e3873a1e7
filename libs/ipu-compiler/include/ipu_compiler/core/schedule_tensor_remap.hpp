// Renumbering every tensor a schedule names: its allocation records (and the
// sources of their aliases), exchange transfers and kernel command operands.
// Planners that build a fragment on a schedule of their own use it to move
// the fragment's tensor ids past the parent's before splicing it in; each
// passes its own map, which raises the planner's own overflow error.
#pragma once

#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler {

// Replaces every tensor id in `schedule` by `map(id)`. Shared kernel commands
// are copied on write, so other schedules sharing them are untouched.
template <typename Map>
void remap_schedule_tensors(Schedule& schedule, Map&& map) {
  // Mutable access drops the store's cached index; it is rebuilt on next use.
  for (AllocationRecord& record : schedule.allocations.records_mut()) {
    record.tensor = map(record.tensor);
    if (record.kind.is_home_alias()) record.kind = AllocationKind::home_alias(map(record.kind.source()));
  }
  for (Phase& phase : schedule.phases) {
    if (Phase::Exchange* exchange = phase.if_exchange()) {
      for (Transfer& transfer : exchange->transfers) transfer.tensor = map(transfer.tensor);
      continue;
    }
    for (KernelCommandPtr& command : phase.compute().commands) {
      with_edit(command, [&](KernelCommand& edited) {
        edited.output = map(edited.output);
        for (TensorId& input : edited.inputs) input = map(input);
      });
    }
  }
}

}  // namespace ipu_compiler

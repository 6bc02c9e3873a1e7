// Renumbering of a GEMM plan's tensors before it is spliced into a parent.
#include "ipu_common/checked.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {
namespace {

TensorId shifted(TensorId tensor, std::uint64_t offset) {
  const auto sum = ipu_common::checked_add(tensor.value, offset);
  if (!sum) throw CompileError::graph("GEMM tensor ID overflow");
  return TensorId(*sum);
}

}  // namespace

void remap_gemm_tensors(BlockedGemmPlan& plan, std::uint64_t offset) {
  for (auto* blocks : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (BlockPlacement& block : *blocks) block.tensor = shifted(block.tensor, offset);
  }
  // Mutable access drops the store's cached index; it is rebuilt on next use.
  for (AllocationRecord& record : plan.schedule.allocations.records_mut()) {
    record.tensor = shifted(record.tensor, offset);
    if (record.kind.is_home_alias()) {
      record.kind = AllocationKind::home_alias(shifted(record.kind.source(), offset));
    }
  }
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.if_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.tensor = shifted(transfer.tensor, offset);
      }
      continue;
    }
    for (KernelCommandPtr& command : phase.compute().commands) {
      with_edit(command, [&](KernelCommand& edited) {
        edited.output = shifted(edited.output, offset);
        for (TensorId& input : edited.inputs) input = shifted(input, offset);
      });
    }
  }
}

}  // namespace ipu_compiler

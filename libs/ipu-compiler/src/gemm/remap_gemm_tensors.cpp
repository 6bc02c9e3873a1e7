// Renumbering of a GEMM plan's tensors before it is spliced into a parent.
#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/schedule_tensor_remap.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"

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
  remap_schedule_tensors(plan.schedule, [&](TensorId id) { return shifted(id, offset); });
}

}  // namespace ipu_compiler

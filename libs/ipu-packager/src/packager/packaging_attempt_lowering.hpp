// The first stage of a packaging attempt: the schedule lowered to one program
// per tile, each tile's exchange plans, and the kernels' memory constraints.
// With template regions (and neither profile codes nor supplied programs) it
// lowers, resolves, plans and compacts each tile in one parallel step;
// otherwise it lowers the whole schedule (or takes the supplied programs),
// plans each tile's exchanges and resolves all programs together.
#pragma once

#include <optional>
#include <vector>

#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packager/exchange_plan.hpp"
#include "ipu_runtime/packager/packaging_attempt.hpp"

namespace ipu_runtime {

struct LoweredAttempt {
  LoweredPrograms programs;
  std::vector<TileExchangePlans> exchange_plans;
  ipu_compiler::ResolvedKernelMemoryConstraints constraints;
  bool template_road = false;
};

// Validates the allocations, lowers and plans, logs INFO "resolved kernel
// memory constraints". Throws "profile code omits a tile program" when
// profile codes are given but fewer than the tile programs, and the errors of
// the validation, lowering, planning and compaction.
LoweredAttempt lower_attempt(const ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                             const PackagingAttemptArguments& arguments,
                             std::optional<LoweredPrograms> supplied);

// On the road without the combined step, with template regions and no
// profile codes: compacts every tile's template instances, tile by tile.
void compact_templates_after_planning(LoweredAttempt& lowered, const PackagingAttemptArguments& arguments);

}  // namespace ipu_runtime

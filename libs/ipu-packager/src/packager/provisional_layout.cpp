/*
 * Checks the graph's allocation schedule and, only when that check fails, tries to repair the
 * layout in place by compacting allocations. Compaction runs only if the graph has a memory policy
 * and the schedule has one tile per topology tile; otherwise the first validation error is
 * rethrown unchanged. A graph that is already valid is left alone and reports zero bytes moved.
 * After compaction the schedule is validated again, so a count is only returned for a layout that
 * passes.
 */
#include "ipu_runtime/packager/provisional_layout.hpp"

#include <exception>
#include <string>
#include <vector>

#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/packager/compaction.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime::packager";

// The validation's error, or none for a valid layout.
std::exception_ptr validation_error(const ExecutableGraph& graph, std::string& text) {
  // Only ipu_common::Error is caught; the captured exception_ptr lets the caller rethrow the
  // original error later, and its message is kept in text for the log.
  try {
    ipu_compiler::validate_allocations(graph.schedule);
  } catch (const ipu_common::Error& e) {
    text = e.what();
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::uint64_t normalize_provisional_memory_layout(ExecutableGraph& graph,
                                                  const ipu_exchange::Topology& topology) {
  std::string text;
  const std::exception_ptr invalid = validation_error(graph, text);
  if (!invalid) return 0;
  if (!graph.memory_policy || graph.schedule.tile_count != topology.size()) std::rethrow_exception(invalid);

  ipu_common::log::info(kTarget, "normalizing provisional graph memory placement", {{"error", text}});
  const std::vector<ipu_compiler::LoweredTileProgram> programs =
      ipu_compiler::lower_tile_programs_for_codegen(graph.schedule, topology);
  const ipu_compiler::ResolvedKernelMemoryConstraints constraints =
      ipu_compiler::resolve_memory_constraints(graph.schedule, programs);
  // One empty range list per tile, so compaction has no reserved ranges to avoid.
  const std::vector<AddressRanges> no_reservations(topology.size());
  const std::uint64_t moved = compact_allocations_around(graph, topology, no_reservations, constraints,
                                                         kProvisionalPlacementLabel, true);
  // Throws if compaction could not reach a valid layout, so an invalid graph never yields a count.
  ipu_compiler::validate_allocations(graph.schedule);
  ipu_common::log::info(kTarget, "normalized provisional graph memory placement", {{"moved", moved}});
  return moved;
}

}  // namespace ipu_runtime

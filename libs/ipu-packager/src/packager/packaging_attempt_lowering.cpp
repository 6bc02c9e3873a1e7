/*
 * Turns the schedule into one lowered program per tile, each tile's exchange plans and the merged
 * kernel memory constraints, by one of two paths that lower_attempt picks after validating the
 * allocations. With template regions, no profile codes and no supplied programs, the template road
 * lowers, resolves, plans and compacts each tile inside one parallel map under a single lock of
 * the store's index, then merges the per-tile constraints. Otherwise the plain road lowers the
 * whole schedule or takes the supplied programs, plans each tile in parallel and resolves
 * constraints over all programs together. compact_templates_after_planning needs the plans
 * lower_attempt produced, so it runs after it.
 */
#include "packaging_attempt_lowering.hpp"

#include <chrono>
#include <string_view>

#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "ipu_runtime/static_codegen/template_compaction.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";

using Clock = std::chrono::steady_clock;

// Truncates toward zero, so a step of 1999 microseconds logs as 1 ms.
std::uint64_t whole_ms(Clock::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// One tile's results from the parallel step, moved out field by field once every tile is done.
struct TileLowering {
  ipu_compiler::LoweredTileProgram program;
  TileExchangePlans plans;
  ipu_compiler::ResolvedKernelMemoryConstraints constraints;
};

// Lower, resolve, plan and compact every tile in one parallel step.
LoweredAttempt lower_on_template_road(const ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                      const PackagingAttemptArguments& arguments) {
  const auto started = Clock::now();
  const ipu_compiler::TileProgramLowering lowering =
      ipu_compiler::prepare_tile_program_lowering(graph.schedule, topology);
  const auto prepared = Clock::now();
  // Passed unchanged to plan_tile_exchange on both roads.
  const bool repeated = arguments.invocations > 1;
  // One hold of the store's lock for every tile: the tiles only read its
  // index, so they resolve side by side instead of queueing for the lock.
  // Nothing in the per-tile step queries the store itself.
  const ipu_compiler::AllocationStore::IndexLock store = graph.schedule.allocations.lock_index();
  // The returned vector's order is the order the loop below moves programs, plans and constraints
  // out, so each keeps its tile's position.
  std::vector<TileLowering> tiles =
      ipu_common::parallel_map_ordered(graph.schedule.tile_count, [&](std::size_t tile) {
        TileLowering out;
        out.program = lowering.lower(static_cast<std::uint16_t>(tile), false);
        // A one-element span limits resolution to this tile's program; it reads the records and
        // index through the lock held above.
        out.constraints = ipu_compiler::resolve_memory_constraints(store.records(), store.index(),
                                                                   std::span(&out.program, 1));
        // No profile code and no compact runs: this road is only taken without profile codes.
        out.plans = plan_tile_exchange(out.program, arguments.regions, nullptr, false, repeated);
        static_codegen::compact_template_instances(out.program.steps, out.plans.template_plans);
        // Compaction leaves one step per template of every instance's steps:
        // give the rest back now, so only the tiles in flight hold whole
        // programs.
        out.program.steps.shrink_to_fit();
        return out;
      });
  const auto finished = Clock::now();
  ipu_common::log::info(kTarget, "lowered and compacted tile programs",
                        {{"prepare_ms", whole_ms(prepared - started)},
                         {"lower_and_compact_ms", whole_ms(finished - prepared)},
                         {"total_ms", whole_ms(finished - started)}});
  LoweredAttempt lowered;
  lowered.template_road = true;
  std::vector<ipu_compiler::ResolvedKernelMemoryConstraints> per_tile;
  per_tile.reserve(tiles.size());
  for (TileLowering& tile : tiles) {
    lowered.programs.push_back(std::move(tile.program));
    lowered.exchange_plans.push_back(std::move(tile.plans));
    per_tile.push_back(std::move(tile.constraints));
  }
  // Programs and plans stay one per tile, but the constraints leave as a single merged set.
  lowered.constraints = merge_kernel_memory_constraints(std::move(per_tile));
  return lowered;
}

LoweredAttempt lower_on_plain_road(const ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                   const PackagingAttemptArguments& arguments,
                                   std::optional<LoweredPrograms> supplied) {
  LoweredAttempt lowered;
  // Supplied programs win over both lowering choices, so neither lowering runs when they are
  // given.
  if (supplied) {
    lowered.programs = std::move(*supplied);
  } else if (arguments.profiling_lowering) {
    lowered.programs = ipu_compiler::lower_tile_programs(graph.schedule, topology);
  } else {
    lowered.programs = ipu_compiler::lower_tile_programs_for_codegen(graph.schedule, topology);
  }
  const bool profiled = !arguments.profile_codes.empty();
  // Compact runs only when the code is neither profiled nor given template regions.
  const bool compact_runs = !profiled && arguments.regions.empty();
  const bool repeated = arguments.invocations > 1;
  lowered.exchange_plans = ipu_common::parallel_map_ordered(lowered.programs.size(), [&](std::size_t tile) {
    // Checked per tile so that a profile list shorter than the programs fails instead of indexing
    // past its end.
    if (profiled && tile >= arguments.profile_codes.size()) fail("profile code omits a tile program");
    const static_codegen::ProfileCode* profile = profiled ? &arguments.profile_codes[tile] : nullptr;
    return plan_tile_exchange(lowered.programs[tile], arguments.regions, profile, compact_runs, repeated);
  });
  // Unlike the template road, constraints are resolved once over all programs against the whole
  // schedule.
  lowered.constraints = ipu_compiler::resolve_memory_constraints(graph.schedule, lowered.programs);
  return lowered;
}

}  // namespace

LoweredAttempt lower_attempt(const ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                             const PackagingAttemptArguments& arguments,
                             std::optional<LoweredPrograms> supplied) {
  ipu_compiler::validate_allocations(graph.schedule);
  // Each of the three conditions sends the attempt to the plain road; supplied programs alone are
  // enough.
  const bool template_road = !arguments.regions.empty() && arguments.profile_codes.empty() && !supplied;
  LoweredAttempt lowered = template_road
                               ? lower_on_template_road(graph, topology, arguments)
                               : lower_on_plain_road(graph, topology, arguments, std::move(supplied));
  ipu_common::log::info(
      kTarget, "resolved kernel memory constraints",
      {{"memory_accesses", static_cast<std::uint64_t>(lowered.constraints.accesses.size())},
       {"memory_classes", static_cast<std::uint64_t>(lowered.constraints.classes.size())},
       {"memory_separations", static_cast<std::uint64_t>(lowered.constraints.separations.size())}});
  return lowered;
}

void compact_templates_after_planning(LoweredAttempt& lowered, const PackagingAttemptArguments& arguments) {
  // Past this test regions are set and profile codes empty, so the plain road was taken only
  // because programs were supplied; template-road programs are already compacted and must not be
  // compacted twice.
  if (lowered.template_road || arguments.regions.empty() || !arguments.profile_codes.empty()) return;
  for (std::size_t tile = 0; tile < lowered.programs.size(); ++tile) {
    static_codegen::compact_template_instances(lowered.programs[tile].steps,
                                               lowered.exchange_plans[tile].template_plans);
  }
}

}  // namespace ipu_runtime

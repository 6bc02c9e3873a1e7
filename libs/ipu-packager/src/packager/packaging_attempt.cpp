/*
 * Runs one packaging attempt for an executable graph on the C600 topology, filling a PlacedAttempt
 * step by step. The graph's resident weights are checked first. The graph is then lowered into
 * per-tile programs, exchange plans and memory constraints, and the allocation ranges are derived
 * from those constraints. The attempt goes on to the exchange launch count, the static host
 * transfers, the preliminary support images and the measured programs. If code placement asks for
 * a relayout, the graph goes back with that request and the attempt is dropped; otherwise the
 * finishing stage builds the packaged graph.
 */
#include "ipu_runtime/packager/packaging_attempt.hpp"

#include <utility>

#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "packaging_attempt_checks.hpp"
#include "packaging_attempt_code.hpp"
#include "packaging_attempt_links.hpp"
#include "packaging_attempt_lowering.hpp"
#include "packaging_attempt_profile.hpp"
#include "packaging_attempt_products.hpp"

namespace ipu_runtime {
namespace {

// Relocation constraints of the merged kernel constraints and the three
// per-tile range lists the placements treat as occupied.
void derive_allocation_ranges(const ExecutableGraph& graph, PlacedAttempt& attempt) {
  // The relocation constraints must be set first, because each of the three per-tile range lists
  // below is computed from them.
  attempt.relocation =
      relocation_memory_constraints(graph.schedule.allocations.records(), attempt.constraints);
  const std::size_t tiles = graph.schedule.tile_count;
  attempt.footprints = allocation_footprints_by_tile(graph, tiles, attempt.relocation);
  attempt.fixed = fixed_allocation_ranges_by_tile(graph, tiles, attempt.relocation);
  attempt.immovable = immovable_allocation_ranges_by_tile(graph, tiles, attempt.relocation);
}

// Returns each tile's plan end, in the same tile order as the plans.
std::vector<std::uint32_t> plan_ends_of(const std::vector<TileExchangePlans>& plans) {
  std::vector<std::uint32_t> ends;
  ends.reserve(plans.size());
  for (const TileExchangePlans& tile : plans) ends.push_back(tile.plan_end);
  return ends;
}

// A tile's launch count is the number of plan addresses it stores. exchange_launch_count fails
// unless every tile has the same count. The spread of plan ends is logged after that check.
std::size_t check_exchange_launches(const std::vector<TileExchangePlans>& exchange_plans) {
  std::vector<std::size_t> steps;
  steps.reserve(exchange_plans.size());
  for (const TileExchangePlans& plans : exchange_plans) steps.push_back(plans.plan_addresses.size());
  const std::size_t launches = exchange_launch_count(steps);
  log_exchange_plan_ends(plan_ends_of(exchange_plans));
  return launches;
}

void link_support_images(PlacedAttempt& attempt, const PackagingAttemptArguments& arguments) {
  // The base symbol set depends only on whether profile codes or regions were supplied, so it is
  // shared by all tiles.
  const std::vector<std::string> base =
      base_retained_symbols(!arguments.profile_codes.empty(), !arguments.regions.empty());
  // Needs attempt.programs and attempt.exchange_plans to be filled already. The ordered parallel
  // map keeps the result at index i for tile i, so retained_symbols lines up with programs when
  // the images are linked.
  attempt.retained_symbols = ipu_common::parallel_map_ordered(attempt.programs.size(), [&](std::size_t tile) {
    const TileExchangePlans& plans = attempt.exchange_plans[tile];
    std::vector<std::string> template_symbols;
    for (const auto& plan : plans.template_plans) {
      const std::vector<std::string> symbols = template_plan_symbols(plan);
      template_symbols.insert(template_symbols.end(), symbols.begin(), symbols.end());
    }
    return tile_retained_symbols(
        base, attempt.programs[tile],
        TileSymbolNeeds{!plans.compact_runs.empty(), template_symbols, plans.kernel_symbols});
  });
  attempt.preliminary = link_preliminary_images(arguments.objects, attempt.retained_symbols);
}

}  // namespace

PackageOutcome<PackagedGraph> package_graph_impl_attempt(ExecutableGraph graph,
                                                         const PackagingAttemptArguments& arguments,
                                                         std::optional<LoweredPrograms> lowered_programs,
                                                         ExecutablePlacementState& state) {
  // Stage 0: the numbering and the weights' permanent allocations.
  PlacedAttempt attempt{.topology = ipu_exchange::Topology::c600()};
  check_resident_weights(graph, attempt.topology);

  // Stages 1 and 2: lowering, exchange plans, memory constraints and the
  // allocation ranges.
  LoweredAttempt lowered = lower_attempt(graph, attempt.topology, arguments, std::move(lowered_programs));
  // The constraints must be moved into the attempt before derive_allocation_ranges, which reads
  // them from the attempt.
  attempt.constraints = std::move(lowered.constraints);
  derive_allocation_ranges(graph, attempt);
  // Profile codes are rebased against lowered.programs here, while those programs still belong to
  // `lowered`; they are moved into the attempt a few lines below.
  if (!arguments.profile_codes.empty()) {
    attempt.profile_codes = rebase_profile_codes(graph, lowered.programs, arguments.profile_codes);
  }

  // Stage 3: one exchange launch count for every tile.
  attempt.exchange_launch_count = check_exchange_launches(lowered.exchange_plans);
  // The launch count is taken from the plans as lowering produced them, before templates are
  // compacted. Plans and programs are moved into the attempt only after compaction.
  compact_templates_after_planning(lowered, arguments);
  attempt.programs = std::move(lowered.programs);
  attempt.exchange_plans = std::move(lowered.exchange_plans);

  // Stage 4: static host transfers and every tile's host plans.
  attempt.host = plan_attempt_host_transfers(graph, attempt.topology, arguments.invocations,
                                             plan_ends_of(attempt.exchange_plans));

  // Stage 5: preliminary support images.
  link_support_images(attempt, arguments);

  // Stages 6 and 7: measured programs and their placement.
  attempt.generated = generate_measured_programs(attempt, arguments);
  // A relayout request ends the attempt: the graph is handed back with the requested kind, and all
  // of the attempt's work is discarded.
  if (const std::optional<RelayoutKind> relayout = place_attempt_code(graph, attempt, arguments, state)) {
    return PackageRelayout(std::move(graph), *relayout);
  }
  return finish_packaging_attempt(std::move(graph), std::move(attempt), arguments);
}

}  // namespace ipu_runtime

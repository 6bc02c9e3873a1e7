/*
 * Generates each tile's control program against the preliminary support images so that its size
 * can be measured, then places that code in the tile's memory. generate_measured_programs builds
 * one symbol table per preliminary image and emits each tile in parallel. place_attempt_code turns
 * the programs into object sizes and lets the placement state update its requirements. It then
 * lets decide_code_placement drive the callbacks from placement_steps: place afresh, place reusing
 * stored placements, or compact allocations. On a relayout the attempt's placement fields stay
 * untouched; otherwise they are filled index by index from the chosen placements.
 */
#include "packaging_attempt_code.hpp"

#include <string_view>

#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/packager/compaction.hpp"
#include "ipu_runtime/packager/executable_placement_tile.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "ipu_runtime/packager/relayout_decisions.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";
// Label handed to the compaction callback, naming this stage in whatever the compaction reports.
constexpr std::string_view kCodePlacementLabel = "measured executable placement";

// The ranges one placement occupies: the generated code ranges followed by the support segments,
// not merged. place_attempt_code merges them into code_ranges, and the decision uses them as
// occupied_ranges.
AddressRanges placement_ranges(const ExecutablePlacement& placement) {
  AddressRanges ranges = placement.generated;
  ranges.insert(ranges.end(), placement.support_segments.begin(), placement.support_segments.end());
  return ranges;
}

// The returned steps hold references to graph, attempt, arguments and requirements, so they may
// only be called while those live; place_attempt_code uses them within its own call.
CodePlacementSteps<ExecutablePlacement> placement_steps(ExecutableGraph& graph, const PlacedAttempt& attempt,
                                                        const PackagingAttemptArguments& arguments,
                                                        const GeneratedRequirements& requirements) {
  // Index tile selects the same position in programs, requirements, exchange_plans,
  // retained_symbols and the preliminary images, so these must all be parallel per tile. A null
  // stored means a fresh placement.
  const auto request = [&](std::size_t tile, std::span<const AddressRange> occupied,
                           const ExecutablePlacement* stored) {
    return TilePlacementRequest{.tile = attempt.programs[tile].tile,
                                .requirements = requirements[tile],
                                .occupied = occupied,
                                .plan_end = attempt.exchange_plans[tile].plan_end,
                                .objects = arguments.objects,
                                .retained_symbols = attempt.retained_symbols[tile],
                                .preliminary_image = &attempt.preliminary.of_tile(tile),
                                .stored = stored};
  };
  CodePlacementSteps<ExecutablePlacement> steps;
  // Fresh placement avoids the per-tile occupied ranges that the decision supplies.
  // parallel_map_ordered returns the results in tile order.
  steps.place_afresh = [&attempt, request](std::span<const AddressRanges> occupied) {
    return ipu_common::parallel_map_ordered(attempt.programs.size(), [&](std::size_t tile) {
      return place_tile_executable(request(tile, occupied[tile], nullptr));
    });
  };
  // Reuse places against the attempt's own footprints rather than supplied ranges, together with
  // the stored placement of the same tile, so stored needs one entry per program.
  steps.place_reusing = [&attempt, request](std::span<const ExecutablePlacement> stored) {
    return ipu_common::parallel_map_ordered(attempt.programs.size(), [&](std::size_t tile) {
      return place_tile_executable(request(tile, attempt.footprints[tile], &stored[tile]));
    });
  };
  // Moves graph allocations around the clear ranges using the attempt's relocation. The call's
  // result is cast to size_t for the decision.
  steps.compact = [&graph, &attempt](std::span<const AddressRanges> clear, bool allow_resident) {
    return static_cast<std::size_t>(compact_allocations_around(
        graph, attempt.topology, clear, attempt.relocation, kCodePlacementLabel, allow_resident));
  };
  steps.occupied_ranges = placement_ranges;
  steps.support_segment_count = [](const ExecutablePlacement& placement) {
    return placement.support_segments.size();
  };
  return steps;
}

}  // namespace

// Tiles that share a preliminary image share its symbol table through image_of_tile. Unlike the
// final emission, no addressing layout is given here.
std::vector<static_codegen::GeneratedProgram> generate_measured_programs(
    const PlacedAttempt& attempt, const PackagingAttemptArguments& arguments) {
  std::vector<static_codegen::StaticSymbols> symbols;
  symbols.reserve(attempt.preliminary.images.size());
  for (const ipu_elf::LinkedImage& image : attempt.preliminary.images)
    symbols.push_back(static_symbols_of(image));
  std::vector<static_codegen::GeneratedProgram> programs =
      ipu_common::parallel_map_ordered(attempt.programs.size(), [&](std::size_t tile) {
        const ipu_compiler::LoweredTileProgram& program = attempt.programs[tile];
        const TileExchangePlans& plans = attempt.exchange_plans[tile];
        const static_codegen::HostPhaseEntries host_phases = host_phase_entries(
            attempt.topology.physical(program.tile), attempt.host.layout, attempt.host.tiles[tile]);
        return static_codegen::emit(static_codegen::TileEmissionInput{
            .program = &program,
            .symbols = &symbols[attempt.preliminary.image_of_tile[tile]],
            .plan_addresses = plans.plan_addresses,
            .runs = plans.compact_runs,
            .templates = plans.template_plans,
            .host_phases = &host_phases,
            .profile = attempt.profile_codes.empty() ? nullptr : &attempt.profile_codes[tile],
            .invocations = arguments.invocations});
      });
  ipu_common::log::info(kTarget, "measured generated tile programs",
                        {{"tiles", static_cast<std::uint64_t>(programs.size())}});
  return programs;
}

// Requirements are updated from the measured sizes before the decision runs. The attempt is
// written only when no relayout is chosen.
std::optional<RelayoutKind> place_attempt_code(ExecutableGraph& graph, PlacedAttempt& attempt,
                                               const PackagingAttemptArguments& arguments,
                                               ExecutablePlacementState& state) {
  GeneratedRequirements sizes;
  sizes.reserve(attempt.generated.size());
  // The tile's host plans are placed as static data, so no host executable
  // objects join its code.
  for (const static_codegen::GeneratedProgram& program : attempt.generated) {
    sizes.push_back(generated_object_sizes_with_host_pool(program, {}));
  }
  // From here on placement works with the requirements the state returns, not with the raw sizes.
  const GeneratedRequirements requirements = state.update_generated_requirements(sizes);

  std::vector<std::uint32_t> plan_ends;
  plan_ends.reserve(attempt.exchange_plans.size());
  for (const TileExchangePlans& plans : attempt.exchange_plans) plan_ends.push_back(plans.plan_end);
  // The decision's ground: current footprints, fixed and immovable ranges, each tile's exchange
  // plan end, and whether the graph carries a memory policy.
  const CodePlacementGround ground{attempt.footprints, attempt.fixed, attempt.immovable, plan_ends,
                                   graph.memory_policy.has_value()};
  CodePlacementDecision<ExecutablePlacement> decision = decide_code_placement(
      placement_steps(graph, attempt, arguments, requirements), ground, state.placements);
  // A relayout returns before any attempt field changes, so the caller sees the attempt as it was.
  if (decision.relayout) return decision.relayout;

  attempt.placements = std::move(decision.placements);
  const std::size_t tiles = attempt.placements.size();
  attempt.code_ranges.resize(tiles);
  attempt.executable_elements.resize(tiles);
  attempt.host_pools.resize(tiles);
  // Code ranges, executable elements and host pool all derive from the same placement, so the
  // three stay consistent with attempt.placements per tile.
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const ExecutablePlacement& placement = attempt.placements[tile];
    attempt.code_ranges[tile] = merge_address_ranges(placement_ranges(placement));
    attempt.executable_elements[tile] =
        effective_element_reservations(placement.generated, placement.support_segments);
    // Indexes attempt.generated by tile, so there must be as many generated programs as
    // placements.
    attempt.host_pools[tile] = generated_host_pool(attempt.generated[tile], placement);
  }
  return std::nullopt;
}

}  // namespace ipu_runtime

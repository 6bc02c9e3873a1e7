/*
 * Builds the attempt's host transfer plans and turns them into what code emission reads.
 * plan_attempt_host_transfers builds the static host layout, checks its transfers first, and then
 * builds every tile's plans. Those plans come from the layout's phase sequence and each tile's
 * exchange plan end. host_phase_entries walks the weight, input and output phases with one index
 * shared by the tile's plan arrays.
 */
#include "packaging_attempt_host.hpp"

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/host_plan/host_phase_sequence.hpp"
#include "packaging_attempt_checks.hpp"

namespace ipu_runtime {

AttemptHostPlans plan_attempt_host_transfers(const ExecutableGraph& graph,
                                             const ipu_exchange::Topology& topology,
                                             std::uint32_t invocations,
                                             std::span<const std::uint32_t> plan_ends) {
  AttemptHostPlans plans{build_static_host_layout(graph, invocations), {}};
  check_static_host_transfers(plans.layout);
  plans.tiles = build_all_tile_host_plans(topology, HostPhaseSequence(plans.layout), plan_ends);
  return plans;
}

static_codegen::HostPhaseEntries host_phase_entries(std::uint16_t physical_tile,
                                                    const StaticHostLayout& layout,
                                                    const TileHostPlans& plans) {
  static_codegen::HostPhaseEntries entries;
  std::size_t index = 0;
  // index runs across all three phase lists, so the plan arrays are ordered weights, inputs,
  // outputs. With 2 weight, 1 input and 1 output phase, indices 0 to 3 are read, and a shorter
  // array is fatal.
  const auto fill = [&](const std::vector<StaticHostPhase>& phases,
                        std::vector<static_codegen::HostPhaseEntry>& out) {
    out.reserve(phases.size());
    for (const StaticHostPhase& phase : phases) {
      if (index >= plans.program_addresses.size() || index >= plans.run_references.size()) {
        ipu_common::fatal("host plans omit a phase of the static host layout");
      }
      out.push_back({plans.run_references[index], plans.program_addresses[index],
                     host_phase_is_active(physical_tile, phase)});
      ++index;
    }
  };
  fill(layout.weight_phases, entries.weights);
  fill(layout.input_phases, entries.inputs);
  fill(layout.output_phases, entries.outputs);
  return entries;
}

static_codegen::StaticSymbols static_symbols_of(const ipu_elf::LinkedImage& image) {
  return static_codegen::StaticSymbols(image.symbols.begin(), image.symbols.end());
}

}  // namespace ipu_runtime

/*
 * Builds each tile's list of profile steps and the sample markers tied to its lowered steps, then
 * reserves sample memory for the tile. prepare_profile_tile chooses by granularity: one graph
 * step, one step per semantic region, one step per compute phase, or one step per kernel call.
 * Under phase and step granularity each exchange also adds a sync step and an exchange step.
 * Markers hold one two-slot entry per lowered step: slot 0 is set for the sync ahead of an
 * exchange, and slot 1 where a profile step ends. prepare_profile_tiles runs this over all tile
 * programs in parallel and keeps program order.
 */
#include "ipu_runtime/profile/profile_preparation.hpp"

#include <algorithm>
#include <variant>

#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "profile_text.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::KernelCommand;
using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredExchangeStep;
using ipu_compiler::LoweredIdleStep;
using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

// Every lowered step alternative carries a phase, and the generic lambda reads it whatever the
// step's kind.
std::size_t phase_of(const LoweredTileStep& step) {
  return std::visit([](const auto& s) { return s.phase; }, step);
}

// Lowercase hex with a 0x prefix, so 4096 becomes "0x1000".
std::string hex(std::uint32_t address) { return fmt::format("0x{:x}", address); }

ProfileStep graph_step() { return {.name = "graph", .kind = ProfileStepKind::Compute}; }

// Step granularity: one profile step for one kernel call.
ProfileStep compute_step(const LoweredComputeCommand& step, std::uint32_t slot) {
  // The command pointer is dereferenced directly, so every lowered compute step reaching here must
  // carry one.
  const KernelCommand& command = *step.command;
  const auto& key = profile_text::key_of(command);
  ProfileStep out{.detail = key.kernel,
                  .slot = slot,
                  .phase = narrow<std::uint32_t>(step.phase),
                  .kind = ProfileStepKind::Compute};
  // An explicit "label" entry wins, then "kernel (family)", then the bare kernel. The label still
  // stays in the metadata copied at the end.
  if (auto label = command.metadata.find("label"); label != command.metadata.end()) {
    out.name = label->second;
  } else if (!key.family.empty()) {
    out.name = fmt::format("{} ({})", key.kernel, key.family);
  } else {
    out.name = key.kernel;
  }
  auto& metadata = out.metadata;
  metadata.push_back(profile_metadata("role", key.family));
  metadata.push_back(profile_metadata("shape", profile_text::shape(command)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("alignment", key.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output.value));
  metadata.push_back(profile_metadata("output_address", hex(step.output_address)));
  // Only inputs present in both lists are listed, so 3 tensors with 2 addresses give input_0 and
  // input_1.
  const std::size_t inputs = std::min(command.inputs.size(), step.input_addresses.size());
  for (std::size_t i = 0; i < inputs; ++i) {
    metadata.push_back(profile_metadata(fmt::format("input_{}_tensor", i), command.inputs[i].value));
    metadata.push_back(profile_metadata(fmt::format("input_{}_address", i), hex(step.input_addresses[i])));
  }
  for (std::size_t j = 0; j < command.arguments.size(); ++j) {
    metadata.push_back(profile_metadata(fmt::format("argument_{}", j), command.arguments[j]));
  }
  for (const auto& [name, value] : command.metadata) metadata.push_back({name, value});
  return out;
}

// Emits one step per idle or compute step, and a sync step plus an exchange step for each exchange
// step. Slots are the running step count, so they stay dense and in order.
void step_profile(const ipu_compiler::Schedule& schedule, const LoweredTileProgram& program,
                  std::vector<ProfileStep>& steps, SampleMarkers& markers) {
  for (std::size_t k = 0; k < program.steps.size(); ++k) {
    const auto& step = program.steps[k];
    if (const auto* idle = std::get_if<LoweredIdleStep>(&step)) {
      steps.push_back(idle_compute_profile_step(schedule, narrow<std::uint32_t>(steps.size()),
                                                idle->operation, idle->phase));
      // Flags lowered step k as the end of a profile step.
      markers[k][1] = 1;
    } else if (std::holds_alternative<LoweredExchangeStep>(step)) {
      append_exchange_profile(schedule, program, steps, markers, k, false);
    } else {
      steps.push_back(
          compute_step(std::get<LoweredComputeCommand>(step), narrow<std::uint32_t>(steps.size())));
      markers[k][1] = 1;
    }
  }
}

// Phase granularity: one step for the tile's part in a compute phase.
ProfileStep compute_phase_step(const ipu_compiler::Schedule& schedule, std::uint16_t tile, std::size_t phase,
                               std::uint32_t slot) {
  // at() throws for a phase past the schedule. A non-compute phase is fatal, because this path
  // only gets phases whose steps are not exchanges.
  const auto* compute = schedule.phases.at(phase).if_compute();
  if (compute == nullptr) ipu_common::fatal("profile: a non-exchange tile step lies in an exchange phase");
  const KernelCommand* first = nullptr;
  std::size_t active = 0;
  // Counts this tile's commands in the phase and keeps the first one to describe the step; a tile
  // with no commands gets an idle step instead.
  for (const auto& command : compute->commands) {
    if (command->tile != tile) continue;
    if (first == nullptr) first = command.get();
    ++active;
  }
  if (first == nullptr) return idle_compute_profile_step(schedule, slot, compute->operation, phase);
  const auto& key = profile_text::key_of(*first);
  ProfileStep out{.detail = key.kernel,
                  .slot = slot,
                  .phase = narrow<std::uint32_t>(phase),
                  .kind = ProfileStepKind::Compute};
  auto label = first->metadata.find("label");
  // Unlike step granularity, the name is the label or the bare kernel, and the label is left out
  // of the copied metadata.
  out.name = label != first->metadata.end() ? label->second : key.kernel;
  out.metadata.push_back(profile_metadata("role", key.family));
  out.metadata.push_back(profile_metadata("shape", profile_text::shape(*first)));
  out.metadata.push_back(profile_metadata("worker_count", key.worker_count));
  out.metadata.push_back(profile_metadata("active_commands", active));
  for (const auto& [name, value] : first->metadata) {
    if (name != "label") out.metadata.push_back({name, value});
  }
  return out;
}

// Groups consecutive lowered steps with the same phase, so phases 2,2,3 give groups [0,2) and
// [2,3). A group counts as an exchange only if all its steps are exchanges; each of its exchanges
// then gets its own sync and exchange steps, with phase-filtered metadata. Any other group becomes
// one compute step, flagged at the group's last lowered step.
void phase_profile(const ipu_compiler::Schedule& schedule, const LoweredTileProgram& program,
                   std::vector<ProfileStep>& steps, SampleMarkers& markers) {
  std::size_t begin = 0;
  while (begin < program.steps.size()) {
    const std::size_t phase = phase_of(program.steps[begin]);
    std::size_t end = begin + 1;
    while (end < program.steps.size() && phase_of(program.steps[end]) == phase) ++end;
    const bool exchange =
        std::all_of(program.steps.begin() + begin, program.steps.begin() + end,
                    [](const auto& s) { return std::holds_alternative<LoweredExchangeStep>(s); });
    if (exchange) {
      for (std::size_t k = begin; k < end; ++k)
        append_exchange_profile(schedule, program, steps, markers, k, true);
    } else {
      steps.push_back(compute_phase_step(schedule, program.tile, phase, narrow<std::uint32_t>(steps.size())));
      markers[end - 1][1] = 1;
    }
    begin = end;
  }
}

// Adds ("semantic_region", name) to every step.
void tag_semantic_regions(std::vector<ProfileStep>& steps, std::span<const SemanticProfileRegion> regions) {
  for (auto& step : steps) {
    // Regions are sorted and contiguous, so partition_point finds the first region ending after
    // the phase. With regions [0,3) and [3,7), phase 3 selects the second.
    auto region = std::partition_point(regions.begin(), regions.end(),
                                       [&](const auto& r) { return r.end <= step.phase; });
    // A phase at or past the last region's end, or before the found region's start, fails.
    if (region == regions.end() || region->start > step.phase) {
      fail("profile phase {} is outside the semantic regions", step.phase);
    }
    step.metadata.push_back(profile_metadata("semantic_region", region->name));
  }
}

// True only when the regions are nonempty, each half-open range is nonempty, neighbours meet with
// no gap or overlap, and together they cover [0, phase_count).
bool partitions(std::span<const SemanticProfileRegion> regions, std::size_t phase_count) {
  if (regions.empty() || regions.front().start != 0 || regions.back().end != phase_count) return false;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (regions[i].start >= regions[i].end) return false;
    if (i > 0 && regions[i].start != regions[i - 1].end) return false;
  }
  return true;
}

}  // namespace

// Produces one step per region, with the region index as its slot, and flags the last lowered step
// whose phase lies below the region's end. A region with no lowered step inside it fails, and so
// do two regions ending at the same lowered step.
RegionProfileSteps region_profile_steps(const ipu_compiler::Schedule& schedule,
                                        std::span<const LoweredTileStep> steps,
                                        std::span<const SemanticProfileRegion> regions) {
  if (!partitions(regions, schedule.phases.size())) {
    fail("profile regions must be nonempty and exactly partition the graph phases");
  }
  RegionProfileSteps out{.markers = SampleMarkers(steps.size(), SampleMarker{0, 0})};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& region = regions[i];
    // Lowered steps are in phase order: the last one below the region's end.
    auto after = std::partition_point(steps.begin(), steps.end(),
                                      [&](const auto& s) { return phase_of(s) < region.end; });
    if (after == steps.begin()) fail("profile region has no lowered tile step");
    const std::size_t last = static_cast<std::size_t>(after - steps.begin()) - 1;
    // With step phases 0,1,4 and region [2,4), after points at the phase-4 step and last is the
    // phase-1 step. That step lies below start 2, so the region fails.
    if (phase_of(steps[last]) < region.start) fail("profile region {} has no lowered tile step", region.name);
    if (out.markers[last][1] != 0) fail("multiple profile regions end at the same tile step");
    out.markers[last][1] = 1;
    out.steps.push_back({.name = region.name,
                         .detail = region.name,
                         .metadata = {profile_metadata("phase_start", region.start),
                                      profile_metadata("phase_end", region.end)},
                         .slot = narrow<std::uint32_t>(i),
                         .phase = narrow<std::uint32_t>(region.start),
                         .kind = ProfileStepKind::Compute});
  }
  return out;
}

PreparedProfileTile prepare_profile_tile(const ProfilePreparationInputs& inputs,
                                         const LoweredTileProgram& program) {
  const auto& options = inputs.options;
  PreparedProfileTile out{.markers = SampleMarkers(program.steps.size(), SampleMarker{0, 0})};
  switch (options.granularity.value()) {
    case ProfileGranularity::Graph:
      out.steps.push_back(graph_step());
      break;
    case ProfileGranularity::Region: {
      // Region granularity has no fallback. The other granularities tag their steps with regions
      // only when some are given.
      if (options.regions.empty()) fail("region profile granularity requires semantic regions");
      auto region = region_profile_steps(inputs.schedule, program.steps, options.regions);
      out.steps = std::move(region.steps);
      out.markers = std::move(region.markers);
      break;
    }
    case ProfileGranularity::Phase:
    case ProfileGranularity::Step:
      if (options.granularity == ProfileGranularity::Phase) {
        phase_profile(inputs.schedule, program, out.steps, out.markers);
      } else {
        step_profile(inputs.schedule, program, out.steps, out.markers);
      }
      if (!options.regions.empty()) tag_semantic_regions(out.steps, options.regions);
      break;
  }

  // A whole-graph run uses a fixed 8-byte sample. Otherwise the buffer holds one word per step
  // boundary, (n + 1) * 4 bytes, so 5 steps take 24.
  if (inputs.whole_graph) {
    out.sample_bytes = 8;
  } else {
    // This bound keeps (n + 1) * 4 within 32 bits: 0x3FFFFFFE steps give 0xFFFFFFFC bytes.
    if (out.steps.size() > 0x3FFFFFFE) throw RuntimeError::integer_conversion();
    out.sample_bytes = static_cast<std::uint32_t>((out.steps.size() + 1) * 4);
  }
  ipu_compiler::OccupiedIntervals occupied;
  // A tile with no entry in occupied is handled as having no occupied intervals.
  if (program.tile < inputs.occupied.size()) occupied = inputs.occupied[program.tile];
  // Places the sample buffer inside the one sample arena, outside the tile's occupied intervals.
  out.sample_address = ipu_compiler::allocate_from_occupied_arenas(occupied, out.sample_bytes,
                                                                   std::span(&inputs.sample_arena, 1), 8);
  out.physical_tile = inputs.topology.physical(program.tile);
  return out;
}

std::vector<PreparedProfileTile> prepare_profile_tiles(const ProfilePreparationInputs& inputs,
                                                       std::span<const LoweredTileProgram> programs) {
  // Each tile is prepared only from the shared const inputs and its own program, and results keep
  // the order of programs.
  return ipu_common::parallel_map_ordered(
      programs.size(), [&](std::size_t i) { return prepare_profile_tile(inputs, programs[i]); });
}

}  // namespace ipu_runtime

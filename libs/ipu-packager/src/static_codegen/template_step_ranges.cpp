/*
 * Maps template phase ranges onto index ranges of a tile's steps, which must be sorted by phase.
 * phase_range_to_step_range finds the steps of a whole instance by binary search, and
 * phase_step_ranges then splits such a range into one subrange per phase.
 */
#include "ipu_runtime/static_codegen/template_step_ranges.hpp"

#include <algorithm>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// The first step index whose phase is at least `phase` (the step count when none is)
// in steps ordered by phase.
std::size_t first_step_at(std::span<const ipu_compiler::LoweredTileStep> steps, std::size_t phase) {
  // partition_point is a binary search, so it is valid only when the steps are sorted by phase.
  const auto it =
      std::partition_point(steps.begin(), steps.end(),
                           [&](const ipu_compiler::LoweredTileStep& s) { return step_phase(s) < phase; });
  return static_cast<std::size_t>(it - steps.begin());
}

}  // namespace

StepRange phase_range_to_step_range(const ipu_compiler::LoweredTileProgram& program, PhaseRange phases) {
  if (phases.start >= phases.end) fail("static template phase range is empty");
  constexpr const char* kNotContiguous = "static template phase range does not map to contiguous tile steps";
  const std::span<const ipu_compiler::LoweredTileStep> steps = program.steps;
  if (steps.empty()) fail(kNotContiguous);
  const std::size_t lo = first_step_at(steps, phases.start);
  const std::size_t hi = first_step_at(steps, phases.end);
  // Example: step phases [0,0,1,2,2] and phases [1,3) give lo 2 and hi 5. The loop below also
  // fails if any step in between lies outside the phase range.
  if (lo >= hi) fail(kNotContiguous);
  for (std::size_t i = lo; i < hi; ++i) {
    if (!phases.contains(step_phase(steps[i]))) fail(kNotContiguous);
  }
  return {lo, hi};
}

std::vector<StepRange> phase_step_ranges(std::span<const ipu_compiler::LoweredTileStep> steps,
                                         StepRange range, PhaseRange phases) {
  std::vector<StepRange> ranges;
  ranges.reserve(phases.end > phases.start ? phases.end - phases.start : 0);
  std::size_t cursor = range.start;
  for (std::size_t phase = phases.start; phase < phases.end; ++phase) {
    const std::size_t start = cursor;
    while (cursor < range.end && step_phase(steps[cursor]) == phase) ++cursor;
    ranges.push_back({start, cursor});
  }
  // Steps left over mean that a step's phase was out of order or outside the phases.
  if (cursor != range.end) fail("static template steps are not ordered by phase");
  return ranges;
}

}  // namespace ipu_runtime::static_codegen

// Where a template instance lies in a tile program: the phase range of a
// repeated-region instance mapped to the contiguous steps of the tile program
// that belong to it, and those steps cut into one range per phase. Template
// planning calls both for every instance of every region.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"

namespace ipu_runtime::static_codegen {

// The steps whose phases lie in `phases`. RuntimeError "static template phase
// range is empty" when the range holds no phase; "static template phase range
// does not map to contiguous tile steps" when the tile has no step in it or
// its steps there are not in phase order.
StepRange phase_range_to_step_range(const ipu_compiler::LoweredTileProgram& program, PhaseRange phases);

// One step range per phase of `phases` (empty where the tile has no step),
// cutting `range` of `steps`. RuntimeError "static template steps are not
// ordered by phase" when the ranges do not end at range.end. `range` must lie
// inside `steps`.
std::vector<StepRange> phase_step_ranges(std::span<const ipu_compiler::LoweredTileStep> steps,
                                         StepRange range, PhaseRange phases);

}  // namespace ipu_runtime::static_codegen

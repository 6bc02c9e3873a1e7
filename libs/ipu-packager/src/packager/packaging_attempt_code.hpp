// The code of a packaging attempt: every tile's control program generated
// against its preliminary support image and measured, the placement state's
// requirements grown by it, and the code placed in the tile's code windows,
// or the relayout that makes room for it.
#pragma once

#include <vector>

#include "ipu_runtime/packager/executable_placement.hpp"
#include "packaging_attempt_products.hpp"

namespace ipu_runtime {

// Generates every tile's code, in parallel, logs INFO "measured generated
// tile programs" and returns the programs. The emitter's errors pass through.
std::vector<static_codegen::GeneratedProgram> generate_measured_programs(
    const PlacedAttempt& attempt, const PackagingAttemptArguments& arguments);

// Updates the state's requirements with the measured object sizes and places
// every tile's code (reusing stored placements when the state has them). On
// success fills the placements, code ranges, executable elements and host
// pools of `attempt`; otherwise returns the relayout kind, the graph having
// been moved for relayout B.
std::optional<RelayoutKind> place_attempt_code(ExecutableGraph& graph, PlacedAttempt& attempt,
                                               const PackagingAttemptArguments& arguments,
                                               ExecutablePlacementState& state);

}  // namespace ipu_runtime

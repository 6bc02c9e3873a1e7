// One packaging attempt: turns an executable graph into an application for
// the C600 card, or ends with a relayout when tensors had to move (or stored
// code placements were dropped) first. It lowers the schedule with each
// tile's exchange plans, resolves the kernels' memory constraints, plans the
// host transfers, links preliminary support images, generates every tile's
// control code and places it, then hands over to the static data placement
// and the application assembly. Only the packaging loop calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ipu_elf/parsed_object.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/relayout_loop.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

// What stays the same across the attempts of one packaging run.
struct PackagingAttemptArguments {
  std::span<const ipu_elf::ParsedObject* const> objects;  // device objects (static runtime, kernels)
  // One per tile program when the code is profiled; empty otherwise.
  std::span<const static_codegen::ProfileCode> profile_codes;
  // Lower with idle markers (profiled packaging).
  bool profiling_lowering = false;
  std::span<const StaticTemplateRegion> regions;
  std::uint32_t invocations = 1;
};

// Runs the stages in order. `lowered_programs`, when given, are used instead
// of lowering the schedule. Reads and updates `state` (grown code sizes,
// stored placements). Errors of the called operations pass through; the
// attempt's own are RuntimeErrors.
PackageOutcome<PackagedGraph> package_graph_impl_attempt(ExecutableGraph graph,
                                                         const PackagingAttemptArguments& arguments,
                                                         std::optional<LoweredPrograms> lowered_programs,
                                                         ExecutablePlacementState& state);

}  // namespace ipu_runtime

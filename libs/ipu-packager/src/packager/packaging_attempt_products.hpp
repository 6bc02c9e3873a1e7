// What a packaging attempt has built once its code is placed, handed to the
// stages that follow: the static data and static runtime placement (which may
// still end the attempt with a relayout), the final links and the
// application assembly. Everything here is the attempt's own and is dropped
// with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/packager/allocation_views.hpp"
#include "ipu_runtime/packager/exchange_plan.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "ipu_runtime/packager/packaging_attempt.hpp"
#include "packaging_attempt_host.hpp"
#include "packaging_attempt_links.hpp"

namespace ipu_runtime {

struct PlacedAttempt {
  ipu_exchange::Topology topology;
  LoweredPrograms programs;  // one per tile, templates compacted
  std::vector<TileExchangePlans> exchange_plans;
  ipu_compiler::ResolvedKernelMemoryConstraints constraints;  // merged over tiles
  RelocationMemoryConstraints relocation;
  TileRangeLists footprints;
  TileRangeLists fixed;
  TileRangeLists immovable;
  std::vector<static_codegen::ProfileCode> profile_codes;  // empty, or one per tile
  std::size_t exchange_launch_count = 0;
  AttemptHostPlans host;
  std::vector<std::vector<std::string>> retained_symbols;
  PreliminaryImages preliminary;
  std::vector<static_codegen::GeneratedProgram> generated;  // as measured and placed
  std::vector<ExecutablePlacement> placements;
  std::vector<AddressRanges> code_ranges;          // generated and support ranges
  std::vector<AddressRanges> executable_elements;  // whole memory elements holding code
  std::vector<std::optional<AddressRange>> host_pools;
};

// The stages after code placement: template patches, static data, static
// runtime placement against the allocations (relayout C, with the
// reservations of static_runtime_reservations), final images, the consistency
// checks and the application.
PackageOutcome<PackagedGraph> finish_packaging_attempt(ExecutableGraph graph, PlacedAttempt placed,
                                                       const PackagingAttemptArguments& arguments);

}  // namespace ipu_runtime

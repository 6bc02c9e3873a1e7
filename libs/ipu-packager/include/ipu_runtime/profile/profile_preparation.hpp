// Per-tile profile preparation: for a graph packaged with cycle profiling,
// the profile steps each tile measures (at the chosen granularity), which of
// its lowered steps take a cycle-counter sample before or after them, and
// where in the tile's SRAM its sample buffer lies. The profiling packager runs
// it per tile on the thread pool and turns each result into the tile's
// sampling plan, an output binding and a ProfileTileLayout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/profile_report.hpp"
#include "ipu_runtime/profile/profile_granularity.hpp"
#include "ipu_runtime/profile/profile_steps.hpp"

namespace ipu_runtime {

// A named range of schedule phases [start, end).
struct SemanticProfileRegion {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const SemanticProfileRegion&, const SemanticProfileRegion&) = default;
};

struct ProfileOptions {
  ProfileGranularity granularity;
  std::vector<SemanticProfileRegion> regions;  // may be empty
  // Set: even Graph granularity lowers with idle markers and samples step
  // boundaries instead of one start and end pair. The profiled packaging
  // entry points leave it clear.
  bool boundary_samples_only = false;
};

struct PreparedProfileTile {
  std::vector<ipu_package::ProfileStep> steps;  // in sample order
  SampleMarkers markers;                        // one per lowered step
  std::uint32_t sample_bytes = 0;               // 8 for the whole-graph step, else (steps + 1) * 4
  std::uint32_t sample_address = 0;             // 8-byte aligned tile address of the sample buffer
  std::uint32_t physical_tile = 0;
};

// Region steps and the markers they set.
struct RegionProfileSteps {
  std::vector<ipu_package::ProfileStep> steps;
  SampleMarkers markers;
};

// One step per region, sampled after the tile's last lowered step before the
// region's end. The regions must exactly partition the schedule's phases.
// Throws RuntimeError ("profile regions must be nonempty and exactly
// partition the graph phases", "profile region has no lowered tile step",
// "profile region {name} has no lowered tile step", "multiple profile regions
// end at the same tile step") or the integer-conversion error.
RegionProfileSteps region_profile_steps(const ipu_compiler::Schedule& schedule,
                                        std::span<const ipu_compiler::LoweredTileStep> steps,
                                        std::span<const SemanticProfileRegion> regions);

// What every tile's preparation reads; all of it shared and read-only.
struct ProfilePreparationInputs {
  const ProfileOptions& options;
  bool whole_graph = false;  // the packager's flag for Graph granularity
  const ipu_compiler::Schedule& schedule;
  // Occupied SRAM of each logical tile (a tile past the end has none).
  std::span<const ipu_compiler::OccupiedIntervals> occupied;
  ipu_compiler::SramRegion sample_arena;
  const ipu_exchange::Topology& topology;
};

// Prepares one tile. Throws RuntimeError, the allocator's CompileError when
// the sample buffer does not fit, ExchangeError (Tile) for a tile outside the
// topology, or the integer-conversion error.
PreparedProfileTile prepare_profile_tile(const ProfilePreparationInputs& inputs,
                                         const ipu_compiler::LoweredTileProgram& program);

// prepare_profile_tile for every program on the thread pool, results in
// program order; the first error ends the step.
std::vector<PreparedProfileTile> prepare_profile_tiles(
    const ProfilePreparationInputs& inputs, std::span<const ipu_compiler::LoweredTileProgram> programs);

}  // namespace ipu_runtime

// The per-tile resident load model that the rotation optimisers share: what a
// recorded instance holds (R), what lies outside it (held once), the part of R
// that the template's decisions govern (G), and the load the decisions put on
// the tiles once all n instances are placed (D).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/resident_placement.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "memory/region_overlap.hpp"

namespace ipu_compiler::memory_detail {

struct RecordedResidentLoad {
  std::vector<std::uint64_t> before;              // resident overlap of permanent allocations with index < a
  std::vector<std::uint64_t> instance;            // R: the same from index a on
  std::uint64_t largest_instance_allocation = 0;  // the largest single overlap from index a on
};

// Sums are plain unsigned 64-bit additions.
RecordedResidentLoad recorded_resident_load(const Schedule& schedule,
                                            std::span<const Interval> resident_regions,
                                            std::size_t first_repeated_allocation, std::uint16_t tiles);

// Copies of a template's lists, taken one lock at a time, GEMM list first.
struct DecisionCopy {
  std::vector<ResidentPlacementDecision> gemm;
  std::vector<ResidentOwnerDecision> owners;
};
DecisionCopy copy_decisions(const ResidentPlacementTemplate& placement_template);

// At least one GEMM decision, each with one byte count per tile.
bool decisions_complete(const DecisionCopy& decisions, std::size_t tiles) noexcept;

// Replaces the GEMM list, then the owner list, each under its own lock.
void write_back(ResidentPlacementTemplate& placement_template, DecisionCopy decisions);

// The tile whose planned bytes land on tile t under `rotation`: (t - rotation) mod tiles.
inline std::size_t unrotated_tile(std::size_t t, std::size_t rotation, std::size_t tiles) noexcept {
  return (t + tiles - rotation % tiles) % tiles;
}

// R - G per tile, G being what the decisions govern at their current values
// (plain sums). Owner tiles must lie below `tiles` (the run stops otherwise). Memory error "recorded
// resident-placement bytes exceed probe resident storage" where R < G.
std::vector<std::uint64_t> ungoverned_bytes(const DecisionCopy& decisions,
                                            std::span<const std::uint64_t> instance, std::size_t tiles);

// Adds n x the GEMM decisions' bytes at their rotations to `load` (plain sums).
void add_gemm_load(std::vector<std::uint64_t>& load, const DecisionCopy& decisions, std::size_t instances);

// The instance offsets floor(i x tiles / n), i in 0..n; nullopt when i x tiles overflows.
std::optional<std::vector<std::uint64_t>> instance_offsets(std::size_t tiles, std::size_t instances);

// Stops the run for an owner tile outside the schedule.
void require_owner_tiles(const DecisionCopy& decisions, std::uint16_t tiles);

}  // namespace ipu_compiler::memory_detail

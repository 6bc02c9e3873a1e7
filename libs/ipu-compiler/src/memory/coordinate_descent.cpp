// Coordinate descent over the resident placement decisions of a recorded
// repeated layer: moves one decision at a time to the rotation (GEMM) or tile
// (owner) that minimises the largest per-tile resident load of all instances,
// then the sum of squared loads.
#include <algorithm>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "memory/region_overlap.hpp"
#include "memory/repeated_load.hpp"
#include "memory/schedule_access.hpp"

namespace ipu_compiler {

namespace {

// Ranks a load vector by its largest per-tile load first, then by the sum of squared loads; each
// square of a 64-bit load fits in 128 bits.
struct Cost {
  std::uint64_t maximum = 0;
  unsigned __int128 squares = 0;
};

// The comparison is lexicographic: {10, 150} beats {10, 200}, and {9, anything} beats both. Equal
// costs are not smaller, so a move needs a strict improvement.
bool smaller(const Cost& a, const Cost& b) noexcept {
  return a.maximum < b.maximum || (a.maximum == b.maximum && a.squares < b.squares);
}

void add_square(Cost& cost, std::uint64_t value) noexcept {
  cost.maximum = std::max(cost.maximum, value);
  cost.squares += static_cast<unsigned __int128>(value) * value;
}

// Cost of `load` with a GEMM decision's scaled bytes placed at `rotation`.
Cost gemm_cost(const std::vector<std::uint64_t>& load, const std::vector<std::uint64_t>& scaled,
               std::size_t rotation) noexcept {
  // Tile t pairs with scaled[k], where k starts at unrotated_tile(0, rotation, tiles) and advances
  // by one, wrapping to 0 after the last tile.
  const std::size_t tiles = load.size();
  Cost cost;
  std::size_t k = memory_detail::unrotated_tile(0, rotation, tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    add_square(cost, load[t] + scaled[k]);
    if (++k == tiles) k = 0;
  }
  return cost;
}

Cost plain_cost(const std::vector<std::uint64_t>& load) noexcept {
  Cost cost;
  for (auto value : load) add_square(cost, value);
  return cost;
}

// Adds (or removes) an owner's copies, one per instance, around tile `tile`.
void place_owner(std::vector<std::uint64_t>& load, const std::vector<std::uint64_t>& offsets,
                 std::size_t tile, std::uint64_t bytes, bool add) noexcept {
  const std::size_t tiles = load.size();
  for (auto offset : offsets) {
    // Instance offset o puts a copy on tile (o + tile) mod tiles: with 4 tiles, offsets {0, 2} and
    // tile 3, the copies land on 3 and 1. A removal must match an earlier add at the same tile for
    // the entries to return to their prior values.
    auto& entry = load[(offset + tile) % tiles];
    entry = add ? entry + bytes : entry - bytes;
  }
}

// One pass over all decisions; true when some decision moved.
bool descent_pass(std::vector<std::uint64_t>& load, memory_detail::DecisionCopy& decisions,
                  const std::vector<std::vector<std::uint64_t>>& scaled,
                  const std::vector<std::uint64_t>& offsets) {
  const std::size_t tiles = load.size();
  bool changed = false;
  for (std::size_t d = 0; d < decisions.gemm.size(); ++d) {
    auto& decision = decisions.gemm[d];
    // Rotations are compared modulo the tile count, so a stored rotation at or above it counts as
    // its remainder.
    const std::size_t current = decision.rotation % tiles;
    // Take the decision's load out.
    for (std::size_t t = 0; t < tiles; ++t)
      load[t] -= scaled[d][memory_detail::unrotated_tile(t, current, tiles)];
    std::size_t best = current;
    // Candidates are costed with the decision taken out of load, and best starts at the current
    // rotation, so a tie keeps the decision where it is.
    Cost best_cost = gemm_cost(load, scaled[d], current);
    for (std::size_t c = 0; c < tiles; ++c) {
      if (c == current) continue;
      const Cost cost = gemm_cost(load, scaled[d], c);
      if (smaller(cost, best_cost)) {
        best = c;
        best_cost = cost;
      }
    }
    // The decision's bytes go back at the chosen rotation, which restores load to a full placement
    // before the next decision is tried.
    for (std::size_t t = 0; t < tiles; ++t)
      load[t] += scaled[d][memory_detail::unrotated_tile(t, best, tiles)];
    if (best != current) {
      changed = true;
      decision.rotation = static_cast<std::uint16_t>(best);
    }
  }
  for (auto& owner : decisions.owners) {
    const std::size_t current = owner.tile;
    const std::uint64_t bytes = owner.key.bytes;
    std::size_t best = current;
    // The current cost is taken while the owner's copies are still in load. Each other tile is
    // then tried by adding and removing its copies, so each try costs one pass over the tiles plus
    // one over the offsets.
    Cost best_cost = plain_cost(load);
    place_owner(load, offsets, current, bytes, false);
    for (std::size_t c = 0; c < tiles; ++c) {
      if (c == current) continue;
      place_owner(load, offsets, c, bytes, true);
      const Cost cost = plain_cost(load);
      place_owner(load, offsets, c, bytes, false);
      if (smaller(cost, best_cost)) {
        best = c;
        best_cost = cost;
      }
    }
    place_owner(load, offsets, best, bytes, true);
    if (best != current) {
      changed = true;
      owner.tile = static_cast<std::uint16_t>(best);
    }
  }
  return changed;
}

}  // namespace

// Returns the per-tile slack between the merged resident capacity and the optimised load, after
// writing the improved decisions back into the template. It fails on a zero tile count, a first
// repeated allocation beyond the schedule's allocations, a reserve whose size differs from the
// tile count, zero instances, or incomplete decisions.
std::vector<std::int64_t> MemoryPolicy::optimize_repeated_resident_placement(
    ResidentPlacementTemplate& placement_template, const Schedule& schedule,
    std::size_t first_repeated_allocation, std::size_t instances,
    const std::vector<std::uint64_t>& reserve) const {
  const std::uint16_t tiles = memory_detail::tile_count_of(schedule);
  if (tiles == 0 || first_repeated_allocation > memory_detail::allocation_count_of(schedule) ||
      reserve.size() != tiles || instances == 0) {
    fail_memory("invalid repeated resident-placement optimization");
  }
  memory_detail::DecisionCopy decisions = memory_detail::copy_decisions(placement_template);
  if (!memory_detail::decisions_complete(decisions, tiles)) {
    fail_memory("repeated resident-placement optimization has no complete decisions");
  }

  const auto regions = memory_detail::merged_regions(resident_regions);
  const std::uint64_t capacity = memory_detail::merged_size(regions);
  const auto recorded =
      memory_detail::recorded_resident_load(schedule, regions, first_repeated_allocation, tiles);

  // Fixed load: the reserve, what lies before the repeated layer, and the
  // ungoverned bytes of every instance.
  std::vector<std::uint64_t> load(tiles);
  for (std::size_t t = 0; t < tiles; ++t) load[t] = reserve[t] + recorded.before[t];
  const auto ungoverned = memory_detail::ungoverned_bytes(decisions, recorded.instance, tiles);
  for (std::size_t t = 0; t < tiles; ++t) load[t] += static_cast<std::uint64_t>(instances) * ungoverned[t];

  // Decision load.
  memory_detail::add_gemm_load(load, decisions, instances);
  // Instance offsets floor(i x T / n), needed only to spread owners.
  std::vector<std::uint64_t> offsets;
  // Offsets are computed only when owners exist, and a failed computation is reported as an index
  // overflow.
  if (!decisions.owners.empty()) {
    auto spread = memory_detail::instance_offsets(tiles, instances);
    if (!spread) fail_memory("resident owner distribution index overflow");
    offsets = std::move(*spread);
  }
  // Owner copies are added with checked arithmetic; an overflowing tile index or byte count fails
  // the optimisation.
  for (const auto& owner : decisions.owners) {
    for (auto offset : offsets) {
      auto tile = ipu_common::checked_add<std::uint64_t>(offset, owner.tile);
      if (!tile) fail_memory("resident owner distribution index overflow");
      auto& entry = load[*tile % tiles];
      auto sum = ipu_common::checked_add<std::uint64_t>(entry, owner.key.bytes);
      if (!sum) fail_memory("resident owner distribution byte count overflow");
      entry = *sum;
    }
  }

  // Each GEMM decision's bytes as all instances hold them.
  std::vector<std::vector<std::uint64_t>> scaled;
  scaled.reserve(decisions.gemm.size());
  for (const auto& decision : decisions.gemm) {
    std::vector<std::uint64_t> bytes(tiles);
    for (std::size_t k = 0; k < tiles; ++k) {
      // With 3 instances and 100 resident bytes on tile k, scaled holds 300 for k.
      bytes[k] = static_cast<std::uint64_t>(instances) * decision.resident_bytes_by_tile[k];
    }
    scaled.push_back(std::move(bytes));
  }
  // Every move strictly lowers the (maximum, squares) cost of the whole load, and the placements
  // are finite, so passes repeat until one moves nothing.
  while (descent_pass(load, decisions, scaled, offsets)) {
  }

  // The decisions were copied at the start and are written back only here, after the descent has
  // settled.
  memory_detail::write_back(placement_template, std::move(decisions));

  std::vector<std::int64_t> slack(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    // A tile whose value does not fit in a signed 64-bit integer fails the optimisation.
    auto value = memory_detail::signed_difference(capacity, load[t]);
    if (!value) fail_memory("optimized repeated-placement slack exceeds i64");
    slack[t] = *value;
  }
  return slack;
}

}  // namespace ipu_compiler

// Global rotation of a recorded repeated layer: one common tile offset added to
// every resident placement decision, chosen over all offsets so that the
// fullest tile, transient peaks included, is as empty as possible.
#include <algorithm>
#include <tuple>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "memory/region_overlap.hpp"
#include "memory/repeated_load.hpp"
#include "memory/schedule_access.hpp"

namespace ipu_compiler {

namespace {

// Offsets are compared through rank(): first the largest working load over all tiles, then the
// largest combined load, then the sum of squared combined loads, which favours an even spread when
// both maxima tie. Each square of a 64-bit load fits in 128 bits.
struct OffsetScore {
  std::uint64_t working = 0;   // what must fit: base + decision load + transient peak
  std::uint64_t combined = 0;  // the same with the rotating reserve
  unsigned __int128 squares = 0;

  auto rank() const noexcept { return std::tie(working, combined, squares); }
};

// base and static_transient are indexed by the destination tile t. decision, decision_reserved and
// repeated_transient are indexed by the source tile k, so they move with the offset. The two
// pointers borrow the caller's vectors, which must outlive the Loads.
struct Loads {
  std::vector<std::uint64_t> base;               // stays in place
  std::vector<std::uint64_t> decision;           // D: moves with the offset
  std::vector<std::uint64_t> decision_reserved;  // E = rotating reserve + D
  const std::vector<std::uint64_t>* static_transient;
  const std::vector<std::uint64_t>* repeated_transient;  // moves with the offset
};

// The load of tile t under offset s, without and with the rotating reserve.
struct TileLoad {
  std::uint64_t working;
  std::uint64_t combined;
};

// The transient term is the larger of the two peaks, not their sum: a static peak of 100 on t and
// a repeated peak of 40 on k give 100. combined swaps D for E, which adds the rotating reserve of
// source tile k.
TileLoad tile_load(const Loads& loads, std::size_t t, std::size_t k) noexcept {
  const std::uint64_t transient = std::max((*loads.static_transient)[t], (*loads.repeated_transient)[k]);
  return {loads.base[t] + loads.decision[k] + transient,
          loads.base[t] + transient + loads.decision_reserved[k]};
}

// Under offset s, tile t receives the bytes planned for source tile (t - s) mod tiles. With 4
// tiles and offset 1, tile 0 takes source tile 3.
OffsetScore score(const Loads& loads, std::size_t offset) noexcept {
  const std::size_t tiles = loads.base.size();
  OffsetScore out;
  for (std::size_t t = 0; t < tiles; ++t) {
    const TileLoad load = tile_load(loads, t, memory_detail::unrotated_tile(t, offset, tiles));
    out.working = std::max(out.working, load.working);
    out.combined = std::max(out.combined, load.combined);
    out.squares += static_cast<unsigned __int128>(load.combined) * load.combined;
  }
  return out;
}

}  // namespace

// The method copies the template's decisions and builds the per-tile load model. It scores every
// offset from 0 to tiles - 1, picks one, and adds it to every GEMM rotation and owner tile. It
// then writes the decisions back and returns capacity minus the combined load for each tile.
std::vector<std::int64_t> MemoryPolicy::optimize_repeated_resident_global_rotation_with_transients(
    ResidentPlacementTemplate& placement_template, const Schedule& schedule,
    std::size_t first_repeated_allocation, std::size_t instances,
    const std::vector<std::uint64_t>& fixed_reserve, const std::vector<std::uint64_t>& static_transient,
    const std::vector<std::uint64_t>& repeated_transient,
    const std::vector<std::uint64_t>& rotating_reserve) const {
  // instances must be nonzero because it is the divisor of the owner offsets below, and each
  // per-tile vector must have exactly one entry per tile.
  const std::uint16_t tiles = memory_detail::tile_count_of(schedule);
  if (tiles == 0 || first_repeated_allocation > memory_detail::allocation_count_of(schedule) ||
      fixed_reserve.size() != tiles || static_transient.size() != tiles ||
      repeated_transient.size() != tiles || rotating_reserve.size() != tiles || instances == 0) {
    fail_memory("invalid repeated resident global-rotation optimization");
  }
  // The work is done on copies, so no template lock is held while scoring. write_back later
  // replaces whatever the lists hold at that point.
  memory_detail::DecisionCopy decisions = memory_detail::copy_decisions(placement_template);
  if (!memory_detail::decisions_complete(decisions, tiles)) {
    fail_memory("global-rotation optimization has no complete placement decisions");
  }

  // Overlapping or touching resident regions are merged first, so their shared bytes count once
  // toward capacity.
  const auto regions = memory_detail::merged_regions(resident_regions);
  const std::uint64_t capacity = memory_detail::merged_size(regions);
  const auto recorded =
      memory_detail::recorded_resident_load(schedule, regions, first_repeated_allocation, tiles);
  // Packing margin: the largest single resident allocation of the instance.
  const std::uint64_t packing_headroom = recorded.largest_instance_allocation;
  // The limit keeps room for the largest single instance allocation and saturates at 0 when that
  // allocation alone exceeds capacity.
  const std::uint64_t packing_limit = packing_headroom > capacity ? 0 : capacity - packing_headroom;

  Loads loads;
  loads.static_transient = &static_transient;
  loads.repeated_transient = &repeated_transient;
  loads.base.resize(tiles);
  // base starts as the fixed reserve plus the resident bytes recorded before the repeated section.
  // These stay on their tile under every offset.
  for (std::size_t t = 0; t < tiles; ++t) loads.base[t] = fixed_reserve[t] + recorded.before[t];
  // Bytes of the recorded instance that no decision governs (R - G) do not rotate. Each of the n
  // instances holds them on the same tile, so base gains n x (R - G), with overflow checked.
  const auto ungoverned = memory_detail::ungoverned_bytes(decisions, recorded.instance, tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    auto held = ipu_common::checked_mul<std::uint64_t>(instances, ungoverned[t]);
    if (!held) fail_memory("repeated resident global-rotation byte count overflow");
    auto sum = ipu_common::checked_add(loads.base[t], *held);
    if (!sum) fail_memory("repeated resident global-rotation aggregate overflow");
    loads.base[t] = *sum;
  }
  loads.decision.assign(tiles, 0);
  // GEMM decisions put all n instances at their current rotation, so each of their bytes is
  // multiplied by n on one tile.
  memory_detail::add_gemm_load(loads.decision, decisions, instances);
  // Owner decisions, by contrast, spread: instance i is shifted by floor(tiles x i / n). With 8
  // tiles and 3 instances the shifts are 0, 2 and 5, so an owner on tile 1 loads tiles 1, 3 and 6.
  for (const auto& owner : decisions.owners) {
    for (std::size_t i = 0; i < instances; ++i) {
      const std::uint64_t offset = static_cast<std::uint64_t>(tiles) * i / instances;
      loads.decision[(offset + owner.tile) % tiles] += owner.key.bytes;
    }
  }
  // E = rotating reserve + D per source tile, so the reserve moves with the offset together with
  // the decisions.
  loads.decision_reserved.resize(tiles);
  for (std::size_t t = 0; t < tiles; ++t)
    loads.decision_reserved[t] = rotating_reserve[t] + loads.decision[t];

  std::vector<OffsetScore> scores(tiles);
  std::size_t packing_feasible = 0;
  std::size_t resident_feasible = 0;
  // packing_limit never exceeds capacity, so every packing-feasible offset is also counted as
  // resident-feasible.
  for (std::size_t s = 0; s < tiles; ++s) {
    scores[s] = score(loads, s);
    packing_feasible += scores[s].working <= packing_limit ? 1 : 0;
    resident_feasible += scores[s].working <= capacity ? 1 : 0;
  }
  // Choose among the packing-feasible offsets, else the resident-feasible
  // ones, else all; the lowest offset wins ties.
  const std::uint64_t bound = packing_feasible > 0    ? packing_limit
                              : resident_feasible > 0 ? capacity
                                                      : UINT64_MAX;
  std::size_t selected = tiles;
  for (std::size_t s = 0; s < tiles; ++s) {
    if (scores[s].working > bound) continue;
    // The strict comparison keeps the earliest offset among equal ranks.
    if (selected == tiles || scores[s].rank() < scores[selected].rank()) selected = s;
  }
  const OffsetScore& chosen = scores[selected];

  ipu_common::log::info("ipu_compiler::placement", "selected repeated resident global rotation",
                        {{"capacity", capacity},
                         {"packing_headroom", packing_headroom},
                         {"resident_packing_limit", packing_limit},
                         {"packing_feasible_offsets", packing_feasible},
                         {"resident_feasible_offsets", resident_feasible},
                         {"selected_offset", selected},
                         {"selected_working_maximum", chosen.working},
                         {"selected_combined_maximum", chosen.combined}});

  // The offset is added to each existing rotation modulo tiles, so repeated runs accumulate. Every
  // result is below tiles, so it fits the 16-bit field.
  for (auto& decision : decisions.gemm) {
    decision.rotation = static_cast<std::uint16_t>((decision.rotation + selected) % tiles);
  }
  for (auto& owner : decisions.owners)
    owner.tile = static_cast<std::uint16_t>((owner.tile + selected) % tiles);
  memory_detail::write_back(placement_template, std::move(decisions));

  // Slack is measured against the combined load, reserve included. It is negative on an
  // overcommitted tile, and the run fails only when the difference lies outside i64.
  std::vector<std::int64_t> slack(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    const TileLoad load = tile_load(loads, t, memory_detail::unrotated_tile(t, selected, tiles));
    auto value = memory_detail::signed_difference(capacity, load.combined);
    if (!value) fail_memory("globally rotated repeated-placement slack exceeds i64");
    slack[t] = *value;
  }
  return slack;
}

std::vector<std::int64_t> MemoryPolicy::optimize_repeated_resident_global_rotation(
    ResidentPlacementTemplate& placement_template, const Schedule& schedule,
    std::size_t first_repeated_allocation, std::size_t instances,
    const std::vector<std::uint64_t>& fixed_reserve,
    const std::vector<std::uint64_t>& rotating_reserve) const {
  // Without transients, both transient vectors are zero for every tile, so tile_load's transient
  // term is always 0.
  const std::vector<std::uint64_t> zeros(memory_detail::tile_count_of(schedule), 0);
  return optimize_repeated_resident_global_rotation_with_transients(
      placement_template, schedule, first_repeated_allocation, instances, fixed_reserve, zeros, zeros,
      rotating_reserve);
}

}  // namespace ipu_compiler

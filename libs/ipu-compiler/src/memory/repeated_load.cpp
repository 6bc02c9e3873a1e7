/*
 * Computes the load model the rotation optimisers share. One pass over permanent allocations
 * splits resident overlap into the part before the repeated section and the instance part R.
 * Decision lists are copied and replaced through TemplateAccess, one lock each. GEMM bytes are
 * summed at their rotations to form G for one instance or D for n. ungoverned_bytes requires R >=
 * G on every tile.
 */
#include "memory/repeated_load.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "memory/decision_list.hpp"
#include "memory/schedule_access.hpp"

namespace ipu_compiler::memory_detail {

// Each tile is checked before it indexes the vectors. largest_instance_allocation looks only at
// allocations from first_repeated_allocation on.
RecordedResidentLoad recorded_resident_load(const Schedule& schedule,
                                            std::span<const Interval> resident_regions,
                                            std::size_t first_repeated_allocation, std::uint16_t tiles) {
  RecordedResidentLoad out;
  out.before.assign(tiles, 0);
  out.instance.assign(tiles, 0);
  for_each_allocation(schedule, [&](std::size_t index, const AllocationRecord& a) {
    if (!is_permanent(a)) return;
    require_tile_in_schedule(a.tile, tiles);
    const std::uint64_t bytes = overlap_bytes(resident_regions, a.address, a.bytes);
    if (index < first_repeated_allocation) {
      out.before[a.tile] += bytes;
    } else {
      out.instance[a.tile] += bytes;
      out.largest_instance_allocation = std::max(out.largest_instance_allocation, bytes);
    }
  });
  return out;
}

DecisionCopy copy_decisions(const ResidentPlacementTemplate& placement_template) {
  DecisionCopy out;
  out.gemm = detail::TemplateAccess::gemm(placement_template).copy();
  out.owners = detail::TemplateAccess::owners(placement_template).copy();
  return out;
}

// A template with owners but no GEMM decision counts as incomplete.
bool decisions_complete(const DecisionCopy& decisions, std::size_t tiles) noexcept {
  if (decisions.gemm.empty()) return false;
  return std::ranges::all_of(decisions.gemm, [&](const ResidentPlacementDecision& d) {
    return d.resident_bytes_by_tile.size() == tiles;
  });
}

// The two lists are replaced under separate locks, not together, so a reader in between sees the
// new GEMM list with the old owners.
void write_back(ResidentPlacementTemplate& placement_template, DecisionCopy decisions) {
  detail::TemplateAccess::gemm(placement_template).replace(std::move(decisions.gemm));
  detail::TemplateAccess::owners(placement_template).replace(std::move(decisions.owners));
}

std::vector<std::uint64_t> ungoverned_bytes(const DecisionCopy& decisions,
                                            std::span<const std::uint64_t> instance, std::size_t tiles) {
  // Owner tiles are checked before they index governed. Factor 1 counts a single instance,
  // matching R.
  require_owner_tiles(decisions, static_cast<std::uint16_t>(tiles));
  std::vector<std::uint64_t> governed(tiles, 0);
  add_gemm_load(governed, decisions, 1);
  for (const auto& owner : decisions.owners) governed[owner.tile] += owner.key.bytes;
  std::vector<std::uint64_t> out(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    if (instance[t] < governed[t])
      fail_memory("recorded resident-placement bytes exceed probe resident storage");
    out[t] = instance[t] - governed[t];
  }
  return out;
}

void add_gemm_load(std::vector<std::uint64_t>& load, const DecisionCopy& decisions, std::size_t instances) {
  const std::size_t tiles = load.size();
  for (const auto& decision : decisions.gemm) {
    const auto bytes = decision.resident_bytes_by_tile.values();
    for (std::size_t t = 0; t < tiles; ++t) {
      // bytes must have at least tiles entries, which decisions_complete ensures. With rotation 1
      // and 4 tiles, load[0] takes bytes[3].
      load[t] += static_cast<std::uint64_t>(instances) * bytes[unrotated_tile(t, decision.rotation, tiles)];
    }
  }
}

std::optional<std::vector<std::uint64_t>> instance_offsets(std::size_t tiles, std::size_t instances) {
  // The largest product decides whether any overflows; check it before
  // making room for n offsets.
  if (instances > 0 && !ipu_common::checked_mul<std::uint64_t>(instances - 1, tiles)) return std::nullopt;
  std::vector<std::uint64_t> out(instances);
  for (std::size_t i = 0; i < instances; ++i) out[i] = static_cast<std::uint64_t>(i) * tiles / instances;
  return out;
}

void require_owner_tiles(const DecisionCopy& decisions, std::uint16_t tiles) {
  for (const auto& owner : decisions.owners) require_tile_in_schedule(owner.tile, tiles);
}

}  // namespace ipu_compiler::memory_detail

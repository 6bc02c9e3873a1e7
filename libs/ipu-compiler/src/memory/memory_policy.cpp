/*
 * Builds MemoryPolicy values, either IPU21 resident and transient region lists from ordered
 * element lists or a single contiguous range. It also derives copies that carry projected resident
 * bytes or a resident placement session. Every member is const and returns or acts on a copy, so
 * *this is not changed. Recording first empties both decision lists of the template; replay
 * requires at least one non-empty list and an instance below the instance count. Owner selection
 * and finishing go to the session when there is one and otherwise fall back to plain behaviour.
 */
#include "ipu_compiler/memory/memory_policy.hpp"

#include <fmt/format.h>

#include <array>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "memory/decision_list.hpp"
#include "memory/region_overlap.hpp"
#include "memory/schedule_access.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;

namespace {

using tile_memory::kInterleavedStart;
// Ordinary high memory begins where the interleaved window ends, and a limit may reach at most the
// end of the window.
constexpr std::uint32_t kOrdinaryHighStart = tile_memory::kInterleavedEnd;
constexpr std::uint32_t kLimitMaximum = tile_memory::kWindowEnd;

// An order is valid when it is non-empty, uses only codes up to OrdinaryHigh, and names no element
// twice. {Interleaved, Interleaved} is rejected. The 256-entry table covers every uint8_t code, so
// the lookup happens before any range failure matters.
bool valid_order(const std::vector<Ipu21SramElement>& order) {
  if (order.empty()) return false;
  std::array<bool, 256> seen{};
  for (auto element : order) {
    auto code = static_cast<std::uint8_t>(element);
    if (code > static_cast<std::uint8_t>(Ipu21SramElement::OrdinaryHigh) || seen[code]) return false;
    seen[code] = true;
  }
  return true;
}

// The third field is true for OrdinaryLow in both lists and follows `resident` for the other two
// elements. base applies only to OrdinaryLow and limit only to OrdinaryHigh.
SramRegion ipu21_region(Ipu21SramElement element, std::uint32_t base, std::uint32_t limit, bool resident) {
  switch (element) {
    case Ipu21SramElement::OrdinaryLow:
      return SramRegion{base, kInterleavedStart, true};
    case Ipu21SramElement::Interleaved:
      return SramRegion{kInterleavedStart, kOrdinaryHighStart, resident};
    case Ipu21SramElement::OrdinaryHigh:
      return SramRegion{kOrdinaryHighStart, limit, resident};
  }
  return SramRegion{0, 0, true};  // unreachable: orders are checked first
}

// Regions may overlap; only an empty list or a region with start >= end is rejected.
bool valid_regions(const std::vector<SramRegion>& regions) {
  if (regions.empty()) return false;
  for (const auto& region : regions) {
    if (region.start >= region.end) return false;
  }
  return true;
}

}  // namespace

// base below the interleaved start and limit above the high start keep both ordinary elements
// non-empty. The interleaved span is fixed by the map constants.
MemoryPolicy MemoryPolicy::ipu21(std::uint32_t base, std::uint32_t limit,
                                 const std::vector<Ipu21SramElement>& resident_order,
                                 const std::vector<Ipu21SramElement>& transient_order) {
  if (base >= kInterleavedStart || limit <= kOrdinaryHighStart || limit > kLimitMaximum ||
      !valid_order(resident_order) || !valid_order(transient_order)) {
    fail_memory("invalid allocatable IPU21 SRAM bounds");
  }
  MemoryPolicy policy;
  for (auto element : resident_order)
    policy.resident_regions.push_back(ipu21_region(element, base, limit, true));
  for (auto element : transient_order)
    policy.transient_regions.push_back(ipu21_region(element, base, limit, false));
  policy.validate();
  return policy;
}

// Both lists get the same [start, end), and no bounds check is made here.
MemoryPolicy MemoryPolicy::contiguous(std::uint32_t start, std::uint32_t end) {
  MemoryPolicy policy;
  policy.resident_regions.push_back(SramRegion{start, end, true});
  policy.transient_regions.push_back(SramRegion{start, end, false});
  return policy;
}

void MemoryPolicy::validate() const {
  if (!valid_regions(resident_regions) || !valid_regions(transient_regions)) {
    fail_memory("invalid tile-memory policy");
  }
}

// Only the copy carries the byte counts; *this keeps its own.
MemoryPolicy MemoryPolicy::with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const {
  MemoryPolicy copy = *this;
  copy.projected_resident_bytes = SharedByteCounts(std::move(bytes));
  return copy;
}

// The resident regions are merged first, so overlapping regions count their shared bytes once.
std::uint64_t MemoryPolicy::resident_capacity_bytes() const {
  return memory_detail::merged_size(memory_detail::merged_regions(resident_regions));
}

// Recording with no transient headroom passes one zero per tile.
MemoryPolicy MemoryPolicy::record_resident_placement(ResidentPlacementTemplate& placement_template,
                                                     const Schedule& schedule, std::size_t instances) const {
  return record_resident_placement_with_transient_headroom(
      placement_template, schedule, instances,
      std::vector<std::uint64_t>(memory_detail::tile_count_of(schedule), 0));
}

MemoryPolicy MemoryPolicy::record_resident_placement_with_transient_headroom(
    ResidentPlacementTemplate& placement_template, const Schedule& schedule, std::size_t instances,
    std::vector<std::uint64_t> headroom) const {
  // headroom must hold one entry per tile, or the call fails before the template is touched.
  if (instances == 0) fail_memory("resident placement template requires at least one instance");
  const std::size_t tiles = memory_detail::tile_count_of(schedule);
  if (headroom.size() != tiles) {
    fail_memory("repeated resident placement has {} transient-headroom entries for {} tiles", headroom.size(),
                tiles);
  }
  // Each list is emptied under its own lock before the session is created, so recording starts
  // from empty lists.
  detail::TemplateAccess::gemm(placement_template).replace({});
  detail::TemplateAccess::owners(placement_template).replace({});
  MemoryPolicy copy = *this;
  copy.placement_session.reset();
  copy.placement_session.emplace(ResidentPlacementSession(
      ResidentPlacementMode::Record, placement_template, SharedByteCounts(std::move(headroom)),
      memory_detail::allocation_count_of(schedule), instances, 0));
  return copy;
}

MemoryPolicy MemoryPolicy::replay_resident_placement(
    const ResidentPlacementTemplate& placement_template) const {
  return replay_resident_placement_instance(placement_template, 0, 1);
}

MemoryPolicy MemoryPolicy::replay_resident_placement_instance(
    const ResidentPlacementTemplate& placement_template, std::size_t instance, std::size_t instances) const {
  // An owners-only template is still replayable. The owner list is locked only when the GEMM list
  // is empty.
  const bool gemm_empty =
      detail::TemplateAccess::gemm(placement_template)
          .with_lock([](const std::vector<ResidentPlacementDecision>& d) { return d.empty(); });
  if (gemm_empty) {
    const bool owners_empty =
        detail::TemplateAccess::owners(placement_template)
            .with_lock([](const std::vector<ResidentOwnerDecision>& d) { return d.empty(); });
    if (owners_empty) fail_memory("cannot replay an empty resident placement template");
  }
  // replay_resident_placement is the case instance 0 of 1.
  if (instance >= instances) fail_memory("resident placement replay instance is out of range");
  MemoryPolicy copy = *this;
  copy.placement_session.reset();
  copy.placement_session.emplace(ResidentPlacementSession(ResidentPlacementMode::Replay, placement_template,
                                                          SharedByteCounts(), 0, instances, instance));
  return copy;
}

// Without a session this does nothing.
void MemoryPolicy::finish_resident_placement() const {
  if (placement_session) placement_session->finish();
}

std::uint16_t MemoryPolicy::select_repeated_resident_owner(const ResidentOwnerKey& key,
                                                           std::uint16_t tile_count,
                                                           std::uint16_t tile) const {
  // The tile is checked before the session test, so an out-of-range tile fails even without a
  // session. Without a session the tile is returned unchanged.
  if (tile >= tile_count) fail_memory("resident owner selection has an invalid tile");
  if (!placement_session) return tile;
  return placement_session->select_owner(key, tile_count, tile);
}

}  // namespace ipu_compiler

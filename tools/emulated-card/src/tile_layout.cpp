/*
 * Keeps a tile's memory map as a sorted list of non-overlapping regions, each tagged with a kind.
 * Regions come in one at a time through add or all at once from package segments, and both paths
 * end in normalize, which resolves overlaps by rank and joins touching stretches of one kind. find
 * relies on that sorted, disjoint order to binary-search the region holding an address.
 */
#include "emulated_card/tile_layout.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace emulated_card {
namespace {

// Lower ranks win where regions overlap.
int rank(RegionKind kind) { return static_cast<int>(kind); }

// Only exact flag values match a case; any other combination of flags is treated as static data.
RegionKind kind_of(std::uint32_t flags) {
  switch (flags) {
    case ipu_package::kCodeSegmentFlags:
      return RegionKind::Code;
    case ipu_package::kPlanSegmentFlags:
      return RegionKind::Plan;
    case ipu_package::kTemplateDataSegmentFlags:
      return RegionKind::TemplateData;
    default:
      return RegionKind::StaticData;
  }
}

}  // namespace

void TileLayout::add(std::uint32_t start, std::uint32_t end, RegionKind kind) {
  // Empty or reversed ranges are dropped, so every stored region has at least one byte.
  if (end <= start) return;
  regions_.push_back({start, end, kind});
  normalize();
}

void TileLayout::normalize() {
  // Sweep the region boundaries, keeping per kind how many regions cover the
  // current stretch; each stretch takes the best covering kind, and touching
  // stretches of one kind join. The result is disjoint and sorted.
  std::vector<std::pair<std::uint32_t, int>> events;  // (address, +-(rank + 1))
  events.reserve(2 * regions_.size());
  for (const MemoryRegion& r : regions_) {
    // Storing rank + 1 keeps the sign meaningful for a rank of 0; +n opens and -n closes a region
    // of rank n - 1.
    events.emplace_back(r.start, rank(r.kind) + 1);
    events.emplace_back(r.end, -(rank(r.kind) + 1));
  }
  // Every event at one address is applied before that stretch is judged, so the order of starts
  // and ends within an address does not matter.
  std::sort(events.begin(), events.end());
  std::vector<MemoryRegion> disjoint;
  std::array<int, 4> covering{};
  for (std::size_t i = 0; i < events.size();) {
    const std::uint32_t at = events[i].first;
    for (; i < events.size() && events[i].first == at; ++i)
      covering[std::abs(events[i].second) - 1] += events[i].second > 0 ? 1 : -1;
    // Past the last boundary nothing is covered, so no stretch follows.
    if (i == events.size()) break;
    const std::uint32_t next = events[i].first;
    // The first nonzero count is the lowest rank covering the stretch. For example, a higher-rank
    // region [0, 100) under a lower-rank region [50, 150) yields [0, 50) and [50, 150).
    const auto best = std::find_if(covering.begin(), covering.end(), [](int n) { return n > 0; });
    // Gaps that no region covers produce no entry.
    if (best == covering.end()) continue;
    const auto kind = static_cast<RegionKind>(best - covering.begin());
    if (!disjoint.empty() && disjoint.back().end == at && disjoint.back().kind == kind) {
      disjoint.back().end = next;
    } else {
      disjoint.push_back({at, next, kind});
    }
  }
  regions_ = std::move(disjoint);
}

const MemoryRegion* TileLayout::find(std::uint32_t address) const {
  // upper_bound finds the first region starting after the address. Because regions are disjoint
  // and sorted, only the region just before it can contain the address.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                             [](std::uint32_t a, const MemoryRegion& r) { return a < r.start; });
  if (it == regions_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

TileLayout TileLayout::from_segments(std::span<const ipu_package::Segment> segments) {
  TileLayout layout;
  for (const ipu_package::Segment& segment : segments) {
    if (segment.memory_size == 0) continue;
    layout.regions_.push_back({segment.address, segment.address + segment.memory_size, kind_of(segment.flags)});
  }
  // normalize runs once after all segments are pushed, instead of once per region as add does.
  layout.normalize();
  return layout;
}

}  // namespace emulated_card

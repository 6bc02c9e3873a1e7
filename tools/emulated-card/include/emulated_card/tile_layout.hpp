// TileLayout: one tile's memory as the loaded application lays it out: the
// ranges of its image segments by kind (control code and the support image,
// exchange and host plans, template tables, static and initial data). The
// card's supervisor tells a code target from an exchange step by this layout
// alone, never by the word it finds at the target. Built from an
// application's tile images (`DeviceProgram::from_application`) or by tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_package/tile_image.hpp"

namespace emulated_card {

enum class RegionKind : std::uint8_t { Code, Plan, TemplateData, StaticData };

struct MemoryRegion {
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // exclusive
  RegionKind kind = RegionKind::StaticData;
};

class TileLayout {
 public:
  // Adds [start, end); an empty range adds nothing. Where regions of several
  // kinds overlap, code wins over plans and plans over data; touching
  // regions of one kind join.
  void add(std::uint32_t start, std::uint32_t end, RegionKind kind);
  // The region holding `address`; null outside every region.
  const MemoryRegion* find(std::uint32_t address) const;
  bool empty() const noexcept { return regions_.empty(); }
  const std::vector<MemoryRegion>& regions() const noexcept { return regions_; }

  // The regions of a tile image's segments, by their flags
  // (ipu_package::k*SegmentFlags); segments of unknown flags are data.
  static TileLayout from_segments(std::span<const ipu_package::Segment> segments);

 private:
  void normalize();

  std::vector<MemoryRegion> regions_;  // disjoint, sorted by start
};

}  // namespace emulated_card

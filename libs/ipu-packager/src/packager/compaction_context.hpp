// What the per-tile placement of allocation compaction reads: the allocation
// records, their relocation constraints, the arenas of each class, the
// forbidden-start cache of self-separated allocations and the caller's
// reservations. Built once per compaction and read-only while tiles are
// placed in parallel.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/packager/allocation_address_plan.hpp"
#include "ipu_runtime/packager/colouring_strategy.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"

namespace ipu_runtime::compaction {

using ipu_compiler::AllocationRecord;
using ipu_compiler::SramRegion;

inline constexpr std::uint64_t kAlignment = 32;
inline constexpr std::uint64_t align_up(std::uint64_t x) {
  return (x + kAlignment - 1) / kAlignment * kAlignment;
}
inline constexpr std::uint64_t align_down(std::uint64_t x) { return x / kAlignment * kAlignment; }

// Allocations of one shape share their scan of forbidden starts.
struct ForbiddenStartKey {
  std::vector<SelfSeparation> separations;
  std::uint32_t footprint = 0;
  bool resident = false;
  bool required_interleaved = false;

  friend auto operator<=>(const ForbiddenStartKey&, const ForbiddenStartKey&) = default;
  friend bool operator==(const ForbiddenStartKey&, const ForbiddenStartKey&) = default;
};
using ForbiddenStartCache = std::map<ForbiddenStartKey, AddressRanges>;

// The candidates and pinned extents of one tile.
struct TileInputs {
  std::vector<std::size_t> resident;   // store order
  std::vector<std::size_t> transient;  // store order
  AddressRanges pinned;
};

struct Context {
  std::span<const AllocationRecord> records;
  const RelocationMemoryConstraints* constraints = nullptr;
  std::vector<SramRegion> resident_arenas;   // empty unless residents may move
  std::vector<SramRegion> transient_arenas;  // never empty
  ForbiddenStartCache forbidden_starts;
  std::span<const AddressRanges> reservations;
  std::string_view label;
  bool allow_resident_relocation = false;
  std::size_t phase_count = 0;

  const AllocationRecord& record(std::size_t i) const { return records[i]; }
  static bool resident(const AllocationRecord& r) { return r.has_open_end(); }
  // max(bytes, accessed extent).
  std::uint32_t footprint(std::size_t i) const {
    const auto extent = constraints->accessed_extent.find(i);
    const std::uint32_t bytes = records[i].bytes;
    return extent == constraints->accessed_extent.end() ? bytes : std::max(bytes, extent->second);
  }
  // address..address + footprint, saturating.
  AddressRange extent_at(std::size_t i, std::uint32_t address) const {
    const std::uint64_t end = std::uint64_t{address} + footprint(i);
    return {address, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xffffffffu))};
  }
  bool required_interleaved(std::size_t i) const { return constraints->required_interleaved.contains(i); }
  const std::vector<MemoryElementRelation>* relations(std::size_t i) const {
    const auto it = constraints->relations.find(i);
    return it == constraints->relations.end() ? nullptr : &it->second;
  }
  const std::vector<SelfSeparation>* self_separations(std::size_t i) const {
    const auto it = constraints->self_separations.find(i);
    return it == constraints->self_separations.end() ? nullptr : &it->second;
  }
  bool constrained(std::size_t i) const { return relations(i) != nullptr || self_separations(i) != nullptr; }
  std::span<const SramRegion> class_arenas(std::size_t i) const {
    return resident(records[i]) ? std::span<const SramRegion>(resident_arenas)
                                : std::span<const SramRegion>(transient_arenas);
  }
  ForbiddenStartKey key(std::size_t i) const {
    const auto* separations = self_separations(i);
    return {separations ? *separations : std::vector<SelfSeparation>{}, footprint(i), resident(records[i]),
            required_interleaved(i)};
  }
};

// `candidates` in the order the strategy places them.
std::vector<std::size_t> strategy_order(const Context& context, OfflineSramColoringStrategy strategy,
                                        std::vector<std::size_t> candidates);

// The starts, at 32-byte steps inside `arenas`, that put two separated spans
// of an allocation of `footprint` bytes into one effective element; merged.
// Throws "self-separation first/second operand address overflow" and the
// element operation's errors.
AddressRanges self_separation_forbidden_starts(std::span<const SelfSeparation> separations,
                                               std::uint32_t footprint, std::span<const SramRegion> arenas);

// The placements of one tile's candidates (none without candidates). Throws
// the arena error of a candidate, "allocation access span overflow during
// stable placement", or the aggregate failure of all eight strategies.
std::vector<AllocationMove> place_tile(const Context& context, std::uint16_t tile, const TileInputs& inputs);

}  // namespace ipu_runtime::compaction

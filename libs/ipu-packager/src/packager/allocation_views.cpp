/*
 * Builds per-tile address-range lists from the allocation records, which are used to decide which
 * allocations may move. transient_arenas and resident_arenas take their regions from the graph's
 * memory policy when it has one. Otherwise there are two fixed transient regions and no resident
 * ones. collect walks the records in store order, skips home aliases and any record its predicate
 * rejects, and emits each survivor's footprint. The three public functions differ only in that
 * predicate and in whether the result is merged.
 */
#include "ipu_runtime/packager/allocation_views.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "ipu_common/fatal.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::SramRegion;

// The views call an allocation resident when it lives to the open end of the
// schedule, whenever it starts (not AllocationRecord::is_resident, which also
// asks for a start at phase 0).
bool open_ended(const AllocationRecord& record) { return record.has_open_end(); }

// The record must lie wholly inside a single arena; one that straddles two adjacent arenas does
// not count.
bool inside_one(const AllocationRecord& record, const std::vector<SramRegion>& arenas) {
  return std::ranges::any_of(arenas, [&](const SramRegion& arena) {
    return record.address >= arena.start && record.end() <= arena.end;
  });
}

// address..address + max(bytes, accessed extent), or `overflow` as the error.
AddressRange footprint(const AllocationRecord& record, std::size_t index,
                       const RelocationMemoryConstraints& constraints, std::string_view overflow) {
  // The extent is looked up by store index; 0x40 bytes with an accessed extent of 0x60 gives a
  // footprint of 0x60 bytes.
  std::uint64_t size = record.bytes;
  if (const auto extent = constraints.accessed_extent.find(index);
      extent != constraints.accessed_extent.end()) {
    size = std::max<std::uint64_t>(size, extent->second);
  }
  const std::uint64_t end = std::uint64_t{record.address} + size;
  // Summed in 64 bits so that wrapping is caught; an end of 0xffffffff passes, but 0x100000000
  // fails.
  if (end > 0xffffffffu) fail("{}", overflow);
  return AddressRange{record.address, static_cast<std::uint32_t>(end)};
}

// Footprints of the non-alias allocations `keep` accepts, in store order.
template <typename Keep>
TileRangeLists collect(const ExecutableGraph& graph, std::size_t tile_count,
                       const RelocationMemoryConstraints& constraints, std::string_view overflow,
                       Keep&& keep) {
  TileRangeLists out(tile_count);
  const std::vector<AllocationRecord>& records = graph.schedule.allocations.records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AllocationRecord& record = records[i];
    // Home aliases never add a footprint of their own.
    if (record.kind.is_home_alias() || !keep(record)) continue;
    // A non-alias record on a tile outside tile_count stops the run instead of being dropped.
    if (record.tile >= tile_count) ipu_common::fatal("allocation view: allocation tile out of range");
    out[record.tile].push_back(footprint(record, i, constraints, overflow));
  }
  return out;
}

}  // namespace

std::vector<SramRegion> transient_arenas(const ExecutableGraph& graph) {
  // The policy's list is returned as it is, even when it is empty.
  if (graph.memory_policy) return graph.memory_policy->transient_regions;
  namespace tm = ipu_exchange::tile_memory;
  return {SramRegion{tm::kPlanAreaStart, tm::kInterleavedStart, false},
          SramRegion{tm::kDataWindowStart, tm::kDataWindowEnd, false}};
}

std::vector<SramRegion> resident_arenas(const ExecutableGraph& graph) {
  if (graph.memory_policy) return graph.memory_policy->resident_regions;
  return {};
}

TileRangeLists allocation_footprints_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                             const RelocationMemoryConstraints& constraints) {
  TileRangeLists out = collect(graph, tile_count, constraints, "allocation address overflow",
                               [](const AllocationRecord&) { return true; });
  // Only this view is merged; the fixed and immovable lists keep store order and may overlap.
  for (AddressRanges& ranges : out) ranges = merge_address_ranges(std::move(ranges));
  return out;
}

TileRangeLists fixed_allocation_ranges_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                               const RelocationMemoryConstraints& constraints) {
  const std::vector<SramRegion> transient = transient_arenas(graph);
  // Open-ended records, and those not wholly inside a transient arena, count as fixed.
  return collect(graph, tile_count, constraints, "fixed allocation address overflow",
                 [&](const AllocationRecord& r) { return open_ended(r) || !inside_one(r, transient); });
}

TileRangeLists immovable_allocation_ranges_by_tile(const ExecutableGraph& graph, std::size_t tile_count,
                                                   const RelocationMemoryConstraints& constraints) {
  const std::vector<SramRegion> transient = transient_arenas(graph);
  const std::vector<SramRegion> resident = resident_arenas(graph);
  return collect(graph, tile_count, constraints, "immovable allocation address overflow",
                 [&](const AllocationRecord& r) {
                   // A record that ends is immovable unless it sits inside a transient arena. An
                   // open-ended one stays movable only when it is Home and inside a resident
                   // arena.
                   if (!open_ended(r)) return !inside_one(r, transient);
                   return !(r.kind.is_home() && inside_one(r, resident));
                 });
}

}  // namespace ipu_runtime

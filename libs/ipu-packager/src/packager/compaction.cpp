// compact_allocations_around: gathers the candidates and pinned extents of
// every tile, fills the forbidden-start cache, places the tiles in parallel
// and rewrites the graph's addresses.
#include "ipu_runtime/packager/compaction.hpp"

#include <algorithm>
#include <vector>

#include "compaction_context.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/allocation_views.hpp"
#include "ipu_runtime/packager/graph_address_references.hpp"
#include "ipu_runtime/packager/relocation_arenas.hpp"

namespace ipu_runtime {
namespace {

using compaction::Context;
using compaction::TileInputs;
using ipu_compiler::AllocationRecord;
using ipu_compiler::SramRegion;

// Same wholly-inside test as the allocation views, over a span of arenas.
bool inside_one(const AllocationRecord& r, std::span<const SramRegion> arenas) {
  return std::ranges::any_of(arenas,
                             [&](const SramRegion& a) { return a.start <= r.address && r.end() <= a.end; });
}

// Each non-alias record lands in exactly one list. A record goes to transient when it is not
// resident and lies inside a transient arena, to resident when it is resident, Home and inside a
// resident arena, and to pinned, as its extent at the current address, otherwise. resident_arenas
// stays empty unless resident relocation is allowed, so by default every resident record is
// pinned.
std::vector<TileInputs> tile_inputs(const Context& context, std::size_t tile_count) {
  std::vector<TileInputs> out(tile_count);
  for (std::size_t i = 0; i < context.records.size(); ++i) {
    const AllocationRecord& r = context.records[i];
    if (r.kind.is_home_alias()) continue;
    if (r.tile >= tile_count) ipu_common::fatal("compaction: allocation tile outside the topology");
    TileInputs& tile = out[r.tile];
    if (!Context::resident(r) && inside_one(r, context.transient_arenas)) {
      tile.transient.push_back(i);
    } else if (Context::resident(r) && r.kind.is_home() && inside_one(r, context.resident_arenas)) {
      tile.resident.push_back(i);
    } else {
      tile.pinned.push_back(context.extent_at(i, r.address));
    }
  }
  return out;
}

// Only candidates move, so only they need their forbidden starts.
void fill_forbidden_starts(Context& context, std::span<const TileInputs> tiles) {
  // Records that share a key share one entry, and only the first record with that key computes it;
  // records without self separations get none.
  const auto add = [&](std::size_t i) {
    const auto* separations = context.self_separations(i);
    if (separations == nullptr) return;
    compaction::ForbiddenStartKey key = context.key(i);
    if (context.forbidden_starts.contains(key)) return;
    // The forbidden starts depend on the arenas this record could move into.
    const std::vector<SramRegion> arenas = relocation_arenas_for_allocation(
        context.record(i), context.class_arenas(i), context.required_interleaved(i));
    context.forbidden_starts.emplace(std::move(key), compaction::self_separation_forbidden_starts(
                                                         *separations, context.footprint(i), arenas));
  };
  // Store order, as the candidates were collected.
  std::vector<std::size_t> candidates;
  for (const TileInputs& tile : tiles) {
    candidates.insert(candidates.end(), tile.resident.begin(), tile.resident.end());
    candidates.insert(candidates.end(), tile.transient.begin(), tile.transient.end());
  }
  // The per-tile lists put resident before transient and run tile by tile, so sorting restores
  // plain store order across all tiles.
  std::ranges::sort(candidates);
  for (const std::size_t i : candidates) add(i);
}

}  // namespace

std::uint64_t compact_allocations_around(ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                         std::span<const AddressRanges> reservations,
                                         const ipu_compiler::ResolvedKernelMemoryConstraints& constraints,
                                         std::string_view label, bool allow_resident_relocation) {
  if (reservations.size() != topology.size()) fail("invalid transient repacking reservations");
  const RelocationMemoryConstraints relocation =
      relocation_memory_constraints(graph.schedule.allocations.records(), constraints);
  return compact_allocations_around(graph, topology, reservations, relocation, label,
                                    allow_resident_relocation);
}

std::uint64_t compact_allocations_around(ExecutableGraph& graph, const ipu_exchange::Topology& topology,
                                         std::span<const AddressRanges> reservations,
                                         const RelocationMemoryConstraints& relocation, std::string_view label,
                                         bool allow_resident_relocation) {
  const std::size_t tile_count = topology.size();
  if (reservations.size() != tile_count) fail("invalid transient repacking reservations");
  const std::vector<AllocationRecord>& records = graph.schedule.allocations.records();
  // Tiles are passed to place_tile as 16-bit numbers.
  if (tile_count > 0xffff) throw RuntimeError::integer_conversion();
  const PhysicalTileMap tile_map = physical_to_logical_tiles(topology);

  Context context;
  context.records = records;
  context.constraints = &relocation;
  context.transient_arenas = transient_arenas(graph);
  // The transient arenas come from the memory policy, whose list may be empty.
  if (context.transient_arenas.empty()) fail("transient allocation policy has no arenas");
  // Without resident relocation, resident_arenas stays empty, so tile_inputs pins every resident
  // record.
  if (allow_resident_relocation) context.resident_arenas = resident_arenas(graph);
  context.reservations = reservations;
  context.label = label;
  context.allow_resident_relocation = allow_resident_relocation;
  context.phase_count = graph.schedule.phases.size();

  const std::vector<TileInputs> tiles = tile_inputs(context, tile_count);
  // Filled serially, before the parallel placement starts.
  fill_forbidden_starts(context, tiles);
  const std::vector<std::vector<AllocationMove>> per_tile =
      ipu_common::parallel_map_ordered(tile_count, [&](std::size_t t) {
        return compaction::place_tile(context, static_cast<std::uint16_t>(t), tiles[t]);
      });

  std::vector<AllocationMove> moves;
  std::uint64_t moved = 0;
  for (const std::vector<AllocationMove>& tile : per_tile) {
    for (const AllocationMove& move : tile) {
      // Every move is passed on, but only moves that change an address are counted.
      if (move.second != records[move.first].address) ++moved;
      moves.push_back(move);
    }
  }
  // Built from the records before their addresses are rewritten, so owners are found in the
  // pre-move layout.
  const AllocationReferenceIndex index(records, tile_count);
  const AllocationAddressPlan plan(graph, moves, index);
  // References are captured against the old layout and the plan, and only then rewritten to the
  // final addresses; validation runs on the rewritten schedule.
  const GraphAddressReferences references = GraphAddressReferences::capture(graph, index, plan, tile_map);
  references.apply(graph, plan.final_addresses());
  ipu_compiler::validate_allocations(graph.schedule);
  return moved;
}

}  // namespace ipu_runtime

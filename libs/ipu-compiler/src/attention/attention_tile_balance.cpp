// Tile balancing: bundles of the plan's logical tiles, the physical tiles'
// permanent occupancy, candidate lists shared by equal bundles, the matching
// and the renaming of the plan's tiles.
#include "ipu_compiler/attention/attention_tile_balance.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

#include "attention/attention_arenas.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::attention {
namespace {

using detail::PlanTensor;

// Everything the plan keeps on one logical tile: score sizes in task order,
// operand sizes largest first.
struct Bundle {
  std::vector<std::uint32_t> scores;
  std::vector<std::uint32_t> operands;

  // The defaulted comparison lets equal bundles share one candidate list through the std::map in
  // candidates_of.
  friend auto operator<=>(const Bundle&, const Bundle&) = default;
};

std::vector<Bundle> bundles_of(const FlashAttentionPlan& plan, std::size_t tiles) {
  std::vector<Bundle> out(tiles);
  // at() throws when a tensor's tile is outside the tile count.
  for (const PlanTensor& t : detail::score_tensors(plan)) out.at(t.tile).scores.push_back(t.bytes);
  for (const PlanTensor& t : detail::operand_tensors(plan)) {
    out.at(t.tile).operands.push_back(t.bytes);
  }
  for (Bundle& bundle : out) {
    // Operands are sorted largest first, the order in which holds tries them.
    std::sort(bundle.operands.begin(), bundle.operands.end(), std::greater<>());
  }
  return out;
}

std::uint64_t bytes_of(const Bundle& bundle) {
  const std::uint64_t scores = std::accumulate(bundle.scores.begin(), bundle.scores.end(), std::uint64_t{0});
  return std::accumulate(bundle.operands.begin(), bundle.operands.end(), scores);
}

// The open-ended data of the parent on every physical tile.
struct PhysicalTiles {
  std::vector<OccupiedIntervals> permanent;  // clipped to the score arenas' window
  // Permanent bytes inside the arenas' own window; the second key of the tile order.
  std::vector<std::uint64_t> permanent_bytes;
  // Bytes of open-ended records inside the arenas' window that start after phase 0, home aliases
  // excluded; the first key of the tile order.
  std::vector<std::uint64_t> late_bytes;
  // Physical tiles ordered by late bytes, then permanent bytes, then index, so each candidate list
  // tries the least loaded tiles first.
  std::vector<std::uint16_t> order;
};

// Permanent intervals are taken over the window of the score arenas, which
// covers the interleaved element as well as the arenas, so that score blocks
// never land on open-ended data there; the byte counts that rank the tiles
// are those inside the arenas' own window.
PhysicalTiles physical_tiles(const Schedule& parent, std::span<const SramRegion> arenas,
                             std::span<const SramRegion> scores) {
  const std::size_t tiles = parent.tile_count;
  const SramInterval window = detail::arena_window(arenas);
  const SramInterval wide = detail::arena_window(scores);
  PhysicalTiles out;
  out.permanent =
      parent.allocations.occupied_intervals_by_tile(tiles, kOpenEnd - 1, kOpenEnd, wide.start, wide.end);
  out.permanent_bytes.resize(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    out.permanent_bytes[tile] = detail::bytes_inside(out.permanent[tile], window);
  }
  out.late_bytes.assign(tiles, 0);
  for (const std::size_t index : parent.allocations.overlapping_indices(kOpenEnd - 1, kOpenEnd)) {
    const AllocationRecord& record = parent.allocations[index];
    const bool inside = record.address < window.end && record.end() > window.start;
    // Adds nothing for records on tiles outside the tile count, records present from phase 0,
    // records missing the window, or home aliases.
    if (record.tile < tiles && record.live_from > 0 && inside && !record.kind.is_home_alias()) {
      out.late_bytes[record.tile] += record.bytes;
    }
  }
  out.order.resize(tiles);
  std::iota(out.order.begin(), out.order.end(), std::uint16_t{0});
  std::sort(out.order.begin(), out.order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return std::tie(out.late_bytes[a], out.permanent_bytes[a], a) <
           std::tie(out.late_bytes[b], out.permanent_bytes[b], b);
  });
  return out;
}

// The intervals are taken by value, so trial placements work on a copy and the tile's permanent
// occupancy stays untouched. Scores go to the score arenas first, then operands, largest first, to
// any arena.
bool holds(OccupiedIntervals intervals, const Bundle& bundle, std::span<const SramRegion> arenas,
           std::span<const SramRegion> scores) {
  for (const std::uint32_t bytes : bundle.scores) {
    if (!detail::try_place(intervals, bytes, scores)) return false;
  }
  for (const std::uint32_t bytes : bundle.operands) {
    if (!detail::try_place(intervals, bytes, arenas)) return false;
  }
  return true;
}

AttentionTileCandidates candidates_of(const std::vector<Bundle>& bundles,
                                      std::span<const std::uint16_t> logical_order,
                                      const PhysicalTiles& physical, std::span<const SramRegion> arenas,
                                      std::span<const SramRegion> scores) {
  AttentionTileCandidates out;
  out.list_of.assign(bundles.size(), 0);
  std::map<Bundle, std::uint32_t> seen;
  // Bundles are visited in logical order, so each list is built the first time its bundle appears,
  // and it keeps physical.order.
  for (const std::uint16_t logical : logical_order) {
    const Bundle& bundle = bundles[logical];
    if (const auto it = seen.find(bundle); it != seen.end()) {
      out.list_of[logical] = it->second;
      continue;
    }
    std::vector<std::uint16_t> list;
    for (const std::uint16_t tile : physical.order) {
      if (holds(physical.permanent[tile], bundle, arenas, scores)) list.push_back(tile);
    }
    // A bundle that no physical tile can hold fails at once, naming its total bytes.
    if (list.empty()) {
      fail_memory("no physical tile can hold the {}-byte attention bundle for logical tile {}",
                  bytes_of(bundle), logical);
    }
    const auto index = static_cast<std::uint32_t>(out.lists.size());
    out.lists.push_back(std::move(list));
    seen.emplace(bundle, index);
    out.list_of[logical] = index;
  }
  return out;
}

// Logical tiles, smallest bundle first; among equal sizes the higher tile.
std::vector<std::uint16_t> logical_order(const std::vector<Bundle>& bundles) {
  std::vector<std::uint64_t> bytes(bundles.size());
  for (std::size_t i = 0; i < bundles.size(); ++i) bytes[i] = bytes_of(bundles[i]);
  std::vector<std::uint16_t> order(bundles.size());
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return bytes[a] != bytes[b] ? bytes[a] > bytes[b] : a < b;
  });
  // Sorting by bytes descending with the lower index first, then reversing, gives bytes ascending
  // with the higher index first. Bytes {100, 50, 100} for tiles 0..2 sort to 0, 2, 1 and reverse
  // to 1, 2, 0.
  std::reverse(order.begin(), order.end());
  return order;
}

// Maps every tile reference in the plan through physical_of: tasks, key/value blocks, allocation
// records, transfer ends, kernel commands and peak-SRAM keys.
void rename_tiles(FlashAttentionPlan& plan, const std::vector<std::uint16_t>& physical_of) {
  for (AttentionTaskPlacement& task : plan.tasks) task.tile = physical_of[task.tile];
  for (AttentionKeyValuePlacement& block : plan.key_value_blocks) {
    block.tile = physical_of[block.tile];
  }
  for (AllocationRecord& record : plan.schedule.allocations.records_mut()) {
    record.tile = physical_of[record.tile];
  }
  for (Phase& phase : plan.schedule.phases) {
    if (Phase::Exchange* exchange = phase.if_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.source = physical_of[transfer.source];
        transfer.destination = physical_of[transfer.destination];
      }
      continue;
    }
    for (KernelCommandPtr& command : phase.compute().commands) {
      with_edit(command, [&](KernelCommand& edited) { edited.tile = physical_of[edited.tile]; });
    }
  }
  // The peak map is rebuilt because its keys change. physical_of is a permutation here, so no two
  // entries collide.
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram_by_tile) {
    peaks.emplace(physical_of[tile], bytes);
  }
  plan.schedule.peak_sram_by_tile = std::move(peaks);
}

}  // namespace

void balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                        std::span<const SramRegion> arenas) {
  // Balancing maps logical tiles onto physical ones one to one, which needs the two tile counts to
  // agree.
  if (arenas.empty() || parent.tile_count != plan.schedule.tile_count) {
    fail_graph("attention tile balancing requires matching non-empty tile memory");
  }
  const std::size_t tiles = parent.tile_count;
  const std::vector<SramRegion> scores = detail::score_arenas(arenas);
  const PhysicalTiles physical = physical_tiles(parent, arenas, scores);
  const std::vector<Bundle> bundles = bundles_of(plan, tiles);
  const std::vector<std::uint16_t> order = logical_order(bundles);
  const AttentionTileCandidates candidates = candidates_of(bundles, order, physical, arenas, scores);

  std::vector<std::optional<std::uint16_t>> holders(tiles);
  std::vector<std::uint8_t> visited(tiles);
  // Smallest bundles go first. Each search gets fresh visited marks and may move earlier logical
  // tiles to other candidates along an augmenting path; holders records the logical tile held by
  // each physical tile.
  for (const std::uint16_t logical : order) {
    std::fill(visited.begin(), visited.end(), std::uint8_t{0});
    if (!assign_attention_tile(logical, candidates, holders, visited)) {
      fail_memory(
          "attention bundle matching cannot place logical tile {} with {} feasible "
          "physical tiles",
          logical, candidates.of(logical).size());
    }
  }
  std::vector<std::uint16_t> physical_of(tiles);
  bool identity = true;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    // With as many logical as physical tiles and each logical tile matched, every physical tile
    // must be held.
    if (!holders[tile]) fail_memory("attention bundle matching left a physical tile unused");
    physical_of[*holders[tile]] = static_cast<std::uint16_t>(tile);
    identity = identity && *holders[tile] == tile;
  }
  // The plan is rewritten only when some logical tile moved.
  if (!identity) rename_tiles(plan, physical_of);
}

}  // namespace ipu_compiler::attention

/*
 * Turns one exchange phase's transfers into ordered waves of groups. group_exchange_pieces splits
 * each transfer into pieces of at most kMaxTransferBytes. It merges pieces sharing a source tile,
 * tensor, source address and size into one group with several destinations. colour_exchange_groups
 * uses a saturation-first greedy colouring to give different colours to groups that touch a common
 * tile as source or destination. order_exchange_waves makes one wave per colour, placing a wave
 * only once every group in it has its source tensor on its source tile, either held from the phase
 * start or delivered by an earlier wave.
 */
#include "ipu_compiler/lowering/exchange_grouping.hpp"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "lowering_support.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

// Destinations are left out of the key, so identical sends from one source to different tiles
// merge into one group.
struct GroupKey {
  std::uint16_t source_tile;
  TensorId tensor;
  std::uint32_t source_address;
  std::uint32_t bytes;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const GroupKey& k) {
    return H::combine(std::move(h), k.source_tile, k.tensor, k.source_address, k.bytes);
  }
};

// A queue entry of the colouring; std::priority_queue pops the largest.
struct ColourEntry {
  // Number of distinct colours already given to conflicting groups.
  std::size_t saturation;
  std::size_t degree;
  std::uint16_t source_tile;
  TensorId tensor;
  std::size_t group;

  // Higher saturation, then higher degree, then lower source tile, then lower
  // tensor, then higher group number ranks higher.
  friend bool operator<(const ColourEntry& a, const ColourEntry& b) {
    if (a.saturation != b.saturation) return a.saturation < b.saturation;
    if (a.degree != b.degree) return a.degree < b.degree;
    if (a.source_tile != b.source_tile) return a.source_tile > b.source_tile;
    if (a.tensor != b.tensor) return b.tensor < a.tensor;
    return a.group < b.group;
  }
};

// Inserts a colour into a sorted list; true when it was not there.
bool insert_colour(std::vector<std::uint32_t>& taken, std::uint32_t colour) {
  // Keeps taken sorted and free of duplicates, which smallest_free_colour depends on.
  auto it = std::lower_bound(taken.begin(), taken.end(), colour);
  if (it != taken.end() && *it == colour) return false;
  taken.insert(it, colour);
  return true;
}

// Returns the first gap in the sorted list: {0,1,3} gives 2, {1,2} gives 0, and an empty list
// gives 0.
std::uint32_t smallest_free_colour(const std::vector<std::uint32_t>& taken) {
  std::uint32_t colour = 0;
  for (std::uint32_t c : taken) {
    if (c != colour) break;
    ++colour;
  }
  return colour;
}

}  // namespace

std::vector<PendingGroup> group_exchange_pieces(std::span<const Transfer> transfers,
                                                std::span<const ResolvedTransfer> resolved) {
  std::vector<PendingGroup> groups;
  absl::flat_hash_map<GroupKey, std::size_t> by_key;
  // A length mismatch is reported as fatal rather than as a compile error.
  if (transfers.size() != resolved.size()) {
    ipu_common::fatal(fmt::format("exchange grouping has {} transfers but {} resolved transfers",
                                  transfers.size(), resolved.size()));
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const ResolvedTransfer& r = resolved[i];
    const TensorId tensor = transfers[i].tensor;
    // With M = kMaxTransferBytes and bytes = 2M+8, pieces start at offsets 0, M and 2M with sizes
    // M, M and 8. The break ends the loop after the last piece.
    for (std::uint32_t offset = 0; offset < r.bytes;) {
      const std::uint32_t piece = std::min(r.bytes - offset, tile_memory::kMaxTransferBytes);
      const auto source = ipu_common::checked_add(r.source_address, offset);
      if (!source) fail_memory("split exchange source address overflow");
      const auto destination = ipu_common::checked_add(r.destination_address, offset);
      if (!destination) fail_memory("split exchange destination address overflow");
      const GroupKey key{r.source_tile, tensor, *source, piece};
      // A new group's index is its position in groups, so groups keep first-seen order.
      auto [it, inserted] = by_key.try_emplace(key, groups.size());
      if (inserted) {
        groups.push_back(PendingGroup{{}, tensor, piece, *source, r.source_tile});
      }
      // The destination address moves by the same offset as the source, so each piece lands at its
      // matching place.
      groups[it->second].destinations.emplace_back(r.destination_tile, *destination);
      // Stop before the offset could wrap past the last piece.
      if (r.bytes - offset <= tile_memory::kMaxTransferBytes) break;
      offset += tile_memory::kMaxTransferBytes;
    }
  }
  for (PendingGroup& group : groups) {
    if (group.destinations.size() <= 1) continue;
    auto& d = group.destinations;
    // The stable sort followed by unique keeps, for each tile, the destination that was recorded
    // first.
    std::stable_sort(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    d.erase(std::unique(d.begin(), d.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            d.end());
  }
  return groups;
}

std::vector<std::uint32_t> colour_exchange_groups(std::span<const PendingGroup> groups,
                                                  std::size_t tile_limit) {
  const std::size_t n = groups.size();
  // Groups per tile, in group order.
  std::vector<std::vector<std::size_t>> by_tile(tile_limit);
  // A tile outside the topology fails before any conflict is built, which also keeps the by_tile
  // index in range.
  auto file = [&](std::uint16_t tile, std::size_t group) {
    if (tile >= tile_limit) {
      fail_graph("exchange transfer tile {} is outside the topology of {} tiles", tile, tile_limit);
    }
    by_tile[tile].push_back(group);
  };
  for (std::size_t g = 0; g < n; ++g) {
    file(groups[g].source_tile, g);
    for (const auto& [tile, address] : groups[g].destinations) file(tile, g);
  }
  std::vector<std::vector<std::size_t>> conflicts(n);
  for (const auto& list : by_tile) {
    for (std::size_t a = 0; a < list.size(); ++a) {
      for (std::size_t b = a + 1; b < list.size(); ++b) {
        // A group can appear in one tile's list more than once, for example as source and as
        // destination; it never conflicts with itself.
        if (list[a] == list[b]) continue;
        conflicts[list[a]].push_back(list[b]);
        conflicts[list[b]].push_back(list[a]);
      }
    }
  }
  // Pairs that meet on several tiles are listed once, so degree counts distinct conflicting
  // groups.
  for (auto& c : conflicts) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
  }

  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> colour(n, kNone);
  std::vector<std::vector<std::uint32_t>> taken(n);
  // The queue is never updated in place. A group gets a fresh entry whenever its saturation rises,
  // which leaves older entries stale.
  std::priority_queue<ColourEntry> queue;
  for (std::size_t g = 0; g < n; ++g) {
    queue.push(ColourEntry{0, conflicts[g].size(), groups[g].source_tile, groups[g].tensor, g});
  }
  for (std::size_t round = 0; round < n; ++round) {
    std::size_t chosen = n;
    while (!queue.empty()) {
      const ColourEntry entry = queue.top();
      queue.pop();
      const std::size_t g = entry.group;
      // Stale entries, and entries of groups that are already coloured, fail this match and are
      // dropped.
      if (colour[g] == kNone && entry.saturation == taken[g].size() && entry.degree == conflicts[g].size() &&
          entry.source_tile == groups[g].source_tile && entry.tensor == groups[g].tensor) {
        chosen = g;
        break;
      }
    }
    // chosen stays n only if the queue runs out before a current entry for an uncoloured group is
    // found.
    if (chosen == n) fail_graph("exchange coloring failed");
    const std::uint32_t c = smallest_free_colour(taken[chosen]);
    colour[chosen] = c;
    for (std::size_t other : conflicts[chosen]) {
      if (colour[other] != kNone) continue;
      // A new entry is pushed only when c is new to that neighbour; otherwise its saturation has
      // not changed.
      if (insert_colour(taken[other], c)) {
        queue.push(ColourEntry{taken[other].size(), conflicts[other].size(), groups[other].source_tile,
                               groups[other].tensor, other});
      }
    }
  }
  if (std::find(colour.begin(), colour.end(), kNone) != colour.end()) fail_graph("uncolored exchange group");
  return colour;
}

std::vector<ExchangeWave> order_exchange_waves(std::size_t phase, std::span<const Transfer> transfers,
                                               std::span<const ResolvedTransfer> resolved,
                                               std::size_t topology_length, HeldAtPhaseStart held) {
  std::vector<PendingGroup> groups = group_exchange_pieces(transfers, resolved);
  if (groups.empty()) return {};
  const std::vector<std::uint32_t> colour = colour_exchange_groups(groups, topology_length);

  // The greedy rule uses colour c only when colours 0..c-1 are all taken by neighbours, so no
  // class below the maximum is empty.
  const std::uint32_t colours = *std::max_element(colour.begin(), colour.end()) + 1;
  std::vector<std::vector<std::size_t>> classes(colours);
  for (std::size_t g = 0; g < groups.size(); ++g) classes[colour[g]].push_back(g);

  // A group's source is known to be on its tile once it qualifies; it stays so.
  std::vector<char> qualified(groups.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    qualified[g] = held(groups[g].tensor, groups[g].source_tile) ? 1 : 0;
  }
  TensorOnTileSet available;  // delivered by the waves placed so far
  // Once a group qualifies it stays qualified, so each availability lookup is done only until it
  // succeeds.
  auto qualifies = [&](std::size_t g) {
    if (!qualified[g] && available.contains(TensorOnTile{groups[g].tensor, groups[g].source_tile}))
      qualified[g] = 1;
    return qualified[g] != 0;
  };

  std::vector<ExchangeWave> waves;
  std::vector<char> placed(colours, 0);
  for (std::size_t remaining = colours; remaining > 0; --remaining) {
    std::size_t next = colours;
    // Picks the lowest-numbered unplaced colour whose groups all qualify; a wave is therefore
    // never placed ahead of the deliveries it depends on.
    for (std::size_t c = 0; c < colours && next == colours; ++c) {
      if (placed[c]) continue;
      if (std::all_of(classes[c].begin(), classes[c].end(), qualifies)) next = c;
    }
    // No remaining class can go next. The message lists every unqualified group across all
    // unplaced classes.
    if (next == colours) {
      std::string missing;
      for (std::size_t c = 0; c < colours; ++c) {
        if (placed[c]) continue;
        for (std::size_t g : classes[c]) {
          if (qualifies(g)) continue;
          if (!missing.empty()) missing += ", ";
          missing += fmt::format("tensor {} on tile {}", groups[g].tensor, groups[g].source_tile);
        }
      }
      fail_graph("exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
                 missing);
    }
    placed[next] = 1;
    ExchangeWave wave;
    wave.reserve(classes[next].size());
    // Records the deliveries before the groups are moved out, because the move follows and their
    // destinations are not read again.
    for (std::size_t g : classes[next]) {
      for (const auto& [tile, address] : groups[g].destinations)
        available.insert(TensorOnTile{groups[g].tensor, tile});
    }
    // Moved-from groups are never read again, because placed[next] keeps this class out of later
    // searches.
    for (std::size_t g : classes[next]) wave.push_back(std::move(groups[g]));
    waves.push_back(std::move(wave));
  }
  return waves;
}

}  // namespace ipu_compiler

// The augmenting-path search of the tile balancing, without recursion: an
// explicit stack of (logical tile, scan position) frames, and per candidate
// list skip pointers over runs of visited candidates (valid for one search,
// told apart by an epoch stamp; path-compressed), so that deep searches over
// long shared lists cost about one step per candidate they take.
#include <algorithm>
#include <limits>

#include "ipu_compiler/attention/attention_tile_balance.hpp"

namespace ipu_compiler::attention {
namespace {

struct Frame {
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;  // the candidate taken last
  std::uint32_t position = 0;  // next list position to scan
};

void prepare(const AttentionTileCandidates& candidates) {
  auto& scratch = candidates.scratch;
  const std::size_t lists = candidates.lists.size();
  bool fresh = scratch.skip.size() != lists;
  for (std::size_t i = 0; !fresh && i < lists; ++i) {
    fresh = scratch.skip[i].size() != candidates.lists[i].size();
  }
  if (fresh || scratch.epoch == std::numeric_limits<std::uint32_t>::max()) {
    scratch.skip.assign(lists, {});
    scratch.stamp.assign(lists, {});
    for (std::size_t i = 0; i < lists; ++i) {
      scratch.skip[i].assign(candidates.lists[i].size(), 0);
      scratch.stamp[i].assign(candidates.lists[i].size(), 0);
    }
    scratch.epoch = 0;
  }
  ++scratch.epoch;
}

// The first position at or after `from` whose candidate is unvisited (the
// list's size when none is). Every position passed over is visited; the
// positions walked remember where the run of visited candidates ends.
std::uint32_t first_unvisited(const AttentionTileCandidates& candidates, std::uint32_t list,
                              std::uint32_t from, const std::vector<std::uint8_t>& visited,
                              std::vector<std::uint32_t>& path) {
  auto& scratch = candidates.scratch;
  const auto& tiles = candidates.lists[list];
  auto& skip = scratch.skip[list];
  auto& stamp = scratch.stamp[list];
  const std::uint32_t epoch = scratch.epoch;
  const auto size = static_cast<std::uint32_t>(tiles.size());
  path.clear();
  std::uint32_t at = from;
  while (at < size) {
    if (stamp[at] == epoch) {
      path.push_back(at);
      at = skip[at];
    } else if (visited[tiles[at]] != 0) {
      path.push_back(at);
      ++at;
    } else {
      break;
    }
  }
  for (const std::uint32_t walked : path) {
    stamp[walked] = epoch;
    skip[walked] = at;
  }
  return at;
}

}  // namespace

bool assign_attention_tile(std::uint16_t logical, const AttentionTileCandidates& candidates,
                           std::vector<std::optional<std::uint16_t>>& holders,
                           std::vector<std::uint8_t>& visited) {
  prepare(candidates);
  std::vector<Frame> stack{Frame{logical, 0, 0}};
  std::vector<std::uint32_t> path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const std::uint32_t list = candidates.list_of[frame.logical];
    const auto& tiles = candidates.lists[list];
    const std::uint32_t at = first_unvisited(candidates, list, frame.position, visited, path);
    if (at == tiles.size()) {
      stack.pop_back();
      continue;
    }
    const std::uint16_t physical = tiles[at];
    visited[physical] = 1;
    frame.position = at + 1;
    frame.physical = physical;
    if (!holders[physical]) {
      for (const Frame& taken : stack) holders[taken.physical] = taken.logical;
      return true;
    }
    const std::uint16_t holder = *holders[physical];
    stack.push_back(Frame{holder, 0, 0});
  }
  return false;
}

}  // namespace ipu_compiler::attention

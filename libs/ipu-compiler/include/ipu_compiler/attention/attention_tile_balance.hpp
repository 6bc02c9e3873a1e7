// Tile balancing of a flash attention plan: moves every logical tile of the
// plan onto a distinct physical tile of the parent schedule that can hold the
// plan's data there (its bundle), by a bipartite matching with augmenting
// paths. The row-sharded attention appender calls it before it renumbers and
// packs the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::attention {

// The candidate physical tiles of every logical tile, each list in the
// physical tile order; logical tiles with equal bundles share one list.
struct AttentionTileCandidates {
  std::vector<std::vector<std::uint16_t>> lists;
  std::vector<std::uint32_t> list_of;  // per logical tile: its list's index

  std::span<const std::uint16_t> of(std::uint16_t logical) const { return lists[list_of[logical]]; }

  // Working memory of assign_attention_tile (skip pointers over visited
  // candidates); not part of the value.
  struct Scratch {
    std::vector<std::vector<std::uint32_t>> skip;
    std::vector<std::vector<std::uint32_t>> stamp;
    std::uint32_t epoch = 0;
  };
  mutable Scratch scratch;
};

// One augmenting-path search: walks the logical tile's candidates in order;
// an unvisited candidate is marked visited and taken if no logical tile holds
// it, or if its holder can itself be matched again by the same search; taking
// it makes the logical tile its holder. `holders` and `visited` have one entry
// per physical tile. Returns whether the logical tile was matched. The search
// keeps its own stack and skips runs of visited candidates in one step, so it
// neither recurses nor rescans; it visits the same candidates in the same
// order as the plain recursive search and leaves the same holders.
bool assign_attention_tile(std::uint16_t logical, const AttentionTileCandidates& candidates,
                           std::vector<std::optional<std::uint16_t>>& holders,
                           std::vector<std::uint8_t>& visited);

// Moves the plan's logical tiles onto physical tiles of the parent whose
// permanently occupied SRAM (inside the window of `arenas`) leaves room for
// their bundles: score blocks in the interleaved element or the arenas,
// operands in the arenas. Smaller bundles are matched first; physical tiles
// with fewer late-allocated and permanent bytes come first in every list. The
// plan is unchanged when every logical tile keeps its number. Throws
// CompileError (Graph when the arenas are empty or the tile counts differ;
// Memory when a bundle fits nowhere, the matching fails, or leaves a
// physical tile unused).
void balance_attention_tiles_for_parent(const Schedule& parent, FlashAttentionPlan& plan,
                                        std::span<const SramRegion> arenas);

}  // namespace ipu_compiler::attention

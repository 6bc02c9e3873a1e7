// The code placement step of a packaging attempt and its relayout. With
// stored placements the attempt reuses them; when one no longer fits (the
// code grew after tensors moved) it drops them and places afresh in the same
// attempt: the graph is unchanged, so a restart would only rebuild the same
// programs before doing just that. Placing afresh puts the code around every
// tensor; when that fails it places it around the fixed (then the immovable)
// tensors only, stores that placement, moves the tensors out of the memory
// elements the code takes and ends with a relayout carrying the moved graph.
// The placement, the reuse and the compaction are steps the attempt
// supplies, so the decisions stand apart from the per-tile work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

// Per tile, the 16 KiB memory elements to clear of tensors for a placed
// tile: every range the placement occupies and the exchange plan range
// 0x58000..plan end (nothing when the plan end is at or below 0x58000), each
// widened outward to multiples of 0x4000, merged.
AddressRanges code_element_clear_ranges(std::span<const AddressRange> placement_ranges,
                                        std::uint32_t plan_end);

// The work the decisions call on. Each placement step places every tile and
// throws the error of a tile that fails; compact moves tensors out of the
// per-tile ranges, returns how many moved and leaves the graph untouched when
// it throws.
template <typename Placement>
struct CodePlacementSteps {
  std::function<std::vector<Placement>(std::span<const AddressRanges> occupied)> place_afresh;
  std::function<std::vector<Placement>(std::span<const Placement> stored)> place_reusing;
  std::function<std::size_t(std::span<const AddressRanges> clear, bool allow_resident)> compact;
  // Every range a tile's placement occupies (its code and its support image).
  std::function<AddressRanges(const Placement&)> occupied_ranges;
  std::function<std::size_t(const Placement&)> support_segment_count;
};

// The per-tile range lists the placement may treat as occupied.
struct CodePlacementGround {
  std::span<const AddressRanges> footprints;  // every allocation as it lies
  std::span<const AddressRanges> fixed;       // allocations that cannot move
  std::span<const AddressRanges> immovable;   // allocations that cannot move even with resident moves
  std::span<const std::uint32_t> plan_ends;
  bool has_memory_policy = false;
};

// Placed code, or the relayout that ends the attempt.
template <typename Placement>
struct CodePlacementDecision {
  std::vector<Placement> placements;     // when placed
  std::optional<RelayoutKind> relayout;  // ExecutablePlacement
};

namespace relayout_detail {

inline constexpr std::string_view kTarget = "ipu_runtime";

template <typename Placement>
std::vector<AddressRanges> clear_ranges(const CodePlacementSteps<Placement>& steps,
                                        std::span<const Placement> placements,
                                        std::span<const std::uint32_t> plan_ends) {
  std::vector<AddressRanges> clear;
  clear.reserve(placements.size());
  for (std::size_t tile = 0; tile < placements.size(); ++tile) {
    const std::uint32_t plan_end = tile < plan_ends.size() ? plan_ends[tile] : 0;
    clear.push_back(code_element_clear_ranges(steps.occupied_ranges(placements[tile]), plan_end));
  }
  return clear;
}

// Moves tensors out of the code's elements: without resident moves first when
// the fixed placement held, retrying with them when a memory policy allows.
template <typename Placement>
std::pair<std::size_t, bool> compact_for_code(const CodePlacementSteps<Placement>& steps,
                                              std::span<const AddressRanges> clear, bool fixed_placement,
                                              bool has_memory_policy) {
  if (!fixed_placement) return {steps.compact(clear, true), true};
  try {
    return {steps.compact(clear, false), false};
  } catch (const ipu_common::Error&) {
    if (!has_memory_policy) throw;
  }
  return {steps.compact(clear, true), true};
}

template <typename Placement>
CodePlacementDecision<Placement> relayout_for_code(const CodePlacementSteps<Placement>& steps,
                                                   const CodePlacementGround& ground,
                                                   std::optional<std::vector<Placement>>& stored,
                                                   std::exception_ptr first_error) {
  bool fixed_placement = true;
  std::vector<Placement> placements;
  try {
    placements = steps.place_afresh(ground.fixed);
  } catch (const ipu_common::Error&) {
    fixed_placement = false;
    placements = steps.place_afresh(ground.immovable);
  }
  stored = placements;
  const std::vector<AddressRanges> clear = clear_ranges<Placement>(steps, placements, ground.plan_ends);
  const auto [moved, moved_resident] =
      compact_for_code(steps, clear, fixed_placement, ground.has_memory_policy);
  if (moved == 0) std::rethrow_exception(first_error);
  ipu_common::log::info(kTarget, "relocated graph tensors for measured executable images",
                        {{"moved", static_cast<std::uint64_t>(moved)}, {"moved_resident", moved_resident}});
  return {{}, RelayoutKind::ExecutablePlacement};
}

template <typename Placement>
CodePlacementDecision<Placement> placed(const CodePlacementSteps<Placement>& steps,
                                        std::optional<std::vector<Placement>>& stored,
                                        std::vector<Placement> placements) {
  std::uint64_t segments = 0;
  for (const Placement& placement : placements) segments += steps.support_segment_count(placement);
  ipu_common::log::info(
      kTarget, "placed measured tile executables",
      {{"tiles", static_cast<std::uint64_t>(placements.size())}, {"support_segments", segments}});
  stored = placements;
  return {std::move(placements), std::nullopt};
}

}  // namespace relayout_detail

// Places the code of every tile, or decides the relayout. `stored` is the
// placement state's stored placements: reused when present, cleared when
// they no longer fit (INFO "recomputing executable placement after graph
// relayout changed its requirements"), written when a placement is found.
template <typename Placement>
CodePlacementDecision<Placement> decide_code_placement(const CodePlacementSteps<Placement>& steps,
                                                       const CodePlacementGround& ground,
                                                       std::optional<std::vector<Placement>>& stored) {
  using relayout_detail::kTarget;
  if (stored) {
    std::optional<std::vector<Placement>> reused;
    try {
      reused = steps.place_reusing(*stored);
    } catch (const ipu_common::Error& error) {
      ipu_common::log::info(kTarget,
                            "recomputing executable placement after graph relayout changed its requirements",
                            {{"error", error.display()}});
      stored.reset();
    }
    if (reused) return relayout_detail::placed(steps, stored, std::move(*reused));
  }
  std::vector<Placement> placements;
  try {
    placements = steps.place_afresh(ground.footprints);
  } catch (const ipu_common::Error& error) {
    ipu_common::log::info(kTarget, "segmented executable placement requires tensor relayout",
                          {{"error", error.display()}});
    return relayout_detail::relayout_for_code(steps, ground, stored, std::current_exception());
  }
  return relayout_detail::placed(steps, stored, std::move(placements));
}

}  // namespace ipu_runtime

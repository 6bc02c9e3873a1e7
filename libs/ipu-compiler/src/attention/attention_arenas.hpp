// What the row-sharded attention steps share about placing a plan's data in
// the parent's SRAM arenas: the arena window, the score arenas, the sizes of
// the plan's tensors, and a placement trial that reports no fit as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::attention::detail {

inline constexpr std::uint32_t kArenaAlignment = 8;

// [lowest start, highest end) of an arena list; {0, 0} when empty.
SramInterval arena_window(std::span<const SramRegion> arenas);

// The interleaved element (bottom-up) followed by the arenas not already
// listed.
std::vector<SramRegion> score_arenas(std::span<const SramRegion> arenas);

// One tensor of a plan to be placed: its size and its tile.
struct PlanTensor {
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::uint16_t tile = 0;
};

// The plan's score tensors in task order.
std::vector<PlanTensor> score_tensors(const FlashAttentionPlan& plan);
// Every other tensor: per task query, accumulator, weights and output, then
// per key/value block key and value.
std::vector<PlanTensor> operand_tensors(const FlashAttentionPlan& plan);

// Places `bytes` in the first arena with room (8-byte aligned) and records it
// in the list, like allocate_from_occupied_arenas, but returns none instead of
// throwing when nothing fits or the request is invalid.
std::optional<std::uint32_t> try_place(OccupiedIntervals& intervals, std::uint32_t bytes,
                                       std::span<const SramRegion> arenas);

// Bytes of normalised intervals inside [window.start, window.end).
std::uint64_t bytes_inside(std::span<const SramInterval> intervals, SramInterval window);

}  // namespace ipu_compiler::attention::detail

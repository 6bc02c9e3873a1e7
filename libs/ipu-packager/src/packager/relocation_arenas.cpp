/*
 * Narrows the memory policy's arenas to the address segments an allocation may be moved into. The
 * arenas are clipped to the interleaved segment, or split at the segment boundaries, and each
 * piece keeps its top_down flag. If nothing is left, the call fails.
 */
#include "ipu_runtime/packager/relocation_arenas.hpp"

#include <algorithm>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::SramRegion;
namespace seg = ipu_exchange::tile_memory;

void keep_clipped(const SramRegion& arena, std::uint32_t low, std::uint32_t high,
                  std::vector<SramRegion>& out) {
  const std::uint32_t start = std::max(arena.start, low);
  const std::uint32_t end = std::min(arena.end, high);
  // An arena that does not reach the segment adds nothing.
  if (start < end) out.push_back(SramRegion{start, end, arena.top_down});
}

}  // namespace

std::vector<SramRegion> relocation_arenas_for_allocation(const ipu_compiler::AllocationRecord& allocation,
                                                         std::span<const SramRegion> arenas,
                                                         bool required_interleaved) {
  std::vector<SramRegion> out;
  for (const SramRegion& arena : arenas) {
    // A required-interleaved allocation keeps only the interleaved part of each arena. Otherwise
    // each arena is cut at the interleaved boundaries into up to three pieces, so no piece crosses
    // a segment boundary. For example, an arena covering the whole window through the data window
    // end yields three pieces.
    if (required_interleaved) {
      keep_clipped(arena, seg::kInterleavedStart, seg::kInterleavedEnd, out);
    } else {
      keep_clipped(arena, seg::kWindowStart, seg::kInterleavedStart, out);
      keep_clipped(arena, seg::kInterleavedStart, seg::kInterleavedEnd, out);
      keep_clipped(arena, seg::kInterleavedEnd, seg::kDataWindowEnd, out);
    }
  }
  // This fails when every arena falls outside the allowed segments, including when there are no
  // arenas.
  if (out.empty()) {
    fail("memory policy has no {} relocation arena for tensor {} on tile {}",
         required_interleaved ? "required interleaved" : "compatible", allocation.tensor.value,
         allocation.tile);
  }
  return out;
}

}  // namespace ipu_runtime

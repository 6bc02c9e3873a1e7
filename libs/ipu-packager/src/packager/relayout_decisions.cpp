/*
 * Builds the address ranges to clear for a tile's code. Each non-empty placement range, plus the
 * plan area when it is non-empty, is widened outward to whole small elements, and the results are
 * merged.
 */
#include "ipu_runtime/packager/relayout_decisions.hpp"

#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_runtime {
namespace {

constexpr std::uint32_t kElement = ipu_exchange::tile_memory::kSmallElementBytes;
using ipu_exchange::tile_memory::kPlanAreaStart;

AddressRange widen_to_elements(AddressRange range) {
  // The mask rounds the start down and the end up to a multiple of kElement, which must be a power
  // of two. With an element of 8, for example, [5, 13) becomes [0, 16).
  const std::uint32_t start = range.start & ~(kElement - 1);
  const std::uint64_t end = (std::uint64_t{range.end} + kElement - 1) & ~std::uint64_t{kElement - 1};
  // The end is rounded in 64 bits; if it passes 2^32, it is clamped to the last element boundary
  // below 2^32 rather than wrapping to zero.
  return {start, end > 0xffffffffULL ? 0u - kElement : static_cast<std::uint32_t>(end)};
}

}  // namespace

AddressRanges code_element_clear_ranges(std::span<const AddressRange> placement_ranges,
                                        std::uint32_t plan_end) {
  AddressRanges clear;
  clear.reserve(placement_ranges.size() + 1);
  for (const AddressRange& range : placement_ranges) {
    if (!range.empty()) clear.push_back(widen_to_elements(range));
  }
  // The plan area is included only when plan_end lies past kPlanAreaStart.
  if (plan_end > kPlanAreaStart) clear.push_back(widen_to_elements({kPlanAreaStart, plan_end}));
  return merge_address_ranges(std::move(clear));
}

}  // namespace ipu_runtime

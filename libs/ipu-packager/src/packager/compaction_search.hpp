// The free-region search of allocation compaction: walks one arena's gaps
// between occupied ranges (top-down arenas from the highest gap, bottom-up
// arenas from the lowest), proposes one 32-byte aligned start per gap that
// avoids the forbidden starts, and picks the first or the best-fitting one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compaction_context.hpp"

namespace ipu_runtime::compaction {

struct SearchRequest {
  std::span<const SramRegion> arenas;
  std::span<const AddressRange> occupied;   // merged
  std::span<const AddressRange> forbidden;  // merged forbidden starts
  std::uint32_t footprint = 0;
  bool best_fit = false;
};

// The chosen start, or none when no gap of any arena holds the allocation.
std::optional<std::uint32_t> search_free_start(const SearchRequest& request);

// Whether `start` lies in one of the merged `forbidden` ranges.
bool forbidden_start(std::span<const AddressRange> forbidden, std::uint64_t start);

}  // namespace ipu_runtime::compaction

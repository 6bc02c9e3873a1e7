/*
 * Splits per-tile address-window requirements into waves. Each wave gives every tile a fresh
 * window from start to end and packs the pending requirements first-fit, in index order; any
 * requirement that no longer fits moves to the next wave. The result lists the requirement indices
 * of each wave.
 */
#include "ipu_compiler/gemm/address_window.hpp"

#include <fmt/format.h>

#include <bit>

#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::placement {

std::vector<std::vector<std::size_t>> partition_address_window(
    const std::vector<WindowRequirement>& requirements, std::uint16_t tiles, std::uint32_t start,
    std::uint32_t end, std::uint32_t alignment) {
  bool valid = tiles != 0 && start < end && std::has_single_bit(alignment);
  for (const auto& requirement : requirements) valid = valid && requirement.tile < tiles;
  if (!valid) throw CompileError::memory("invalid per-tile address-window requirements");

  std::vector<std::vector<std::size_t>> waves;
  std::vector<std::size_t> pending(requirements.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<std::uint32_t> cursor(tiles);
  const std::uint64_t mask = alignment - 1;
  while (!pending.empty()) {
    std::fill(cursor.begin(), cursor.end(), start);
    std::vector<std::size_t> wave;
    std::vector<std::size_t> later;
    for (std::size_t index : pending) {
      const auto& requirement = requirements[index];
      std::uint64_t c = cursor[requirement.tile];
      for (std::uint32_t size : requirement.sizes) {
        c += size;
        if (c > UINT32_MAX) throw CompileError::memory("address-window allocation overflow");
        // Each size is added and then rounded up to the alignment. With alignment 8 and start 0,
        // sizes {5, 10} leave the cursor at 8 and then at 24.
        c = (c + mask) & ~mask;
      }
      if (c <= end) {
        cursor[requirement.tile] = static_cast<std::uint32_t>(c);
        wave.push_back(index);
      } else {
        // A deferred requirement leaves its tile's cursor unchanged, so later, smaller
        // requirements can still join this wave.
        later.push_back(index);
      }
    }
    // Every cursor began fresh, so an empty wave means the first pending requirement alone exceeds
    // the window; without this failure the loop would never end.
    if (wave.empty()) {
      fail_memory("one operation requires more than {} bytes in tile {} address window", end - start,
                  requirements[pending.front()].tile);
    }
    waves.push_back(std::move(wave));
    pending = std::move(later);
  }
  return waves;
}

}  // namespace ipu_compiler::placement

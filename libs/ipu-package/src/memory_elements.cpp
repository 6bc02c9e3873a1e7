// The ipu21 memory-element walk over an address range.
#include "ipu_package/memory_elements.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_package {
namespace {

using ipu_exchange::tile_memory::kLargeElementBytes;
using ipu_exchange::tile_memory::kLargeElementsStart;
using ipu_exchange::tile_memory::kSmallElementBytes;
using ipu_exchange::tile_memory::kSmallElementCount;
using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

// Addresses from kLargeElementsStart upward fall in large elements. Those elements are numbered
// after the kSmallElementCount small ones, by (address - kLargeElementsStart) >> 15. Lower
// addresses fall in small elements, numbered from the window start by offset >> 14. Each element
// is returned with its base and end.
MemoryElement element_at(std::uint32_t address) {
  if (address >= kLargeElementsStart) {
    std::uint32_t base = address & ~(kLargeElementBytes - 1);
    return {base, kSmallElementCount + ((address - kLargeElementsStart) >> 15), base + kLargeElementBytes};
  }
  std::uint32_t offset = address - kWindowStart;
  std::uint32_t base = kWindowStart + (offset & ~(kSmallElementBytes - 1));
  return {base, offset >> 14, base + kSmallElementBytes};
}

}  // namespace

std::optional<std::vector<MemoryElement>> ipu21_effective_memory_elements(std::uint32_t address,
                                                                          std::uint32_t size) {
  auto end = ipu_common::checked_add(address, size);
  // An empty range, a range whose end overflows 32 bits, or a range ending past the window gives
  // nullopt.
  if (size == 0 || !end || *end > kWindowEnd) return std::nullopt;
  std::vector<MemoryElement> elements;
  std::uint32_t cursor = address;
  while (true) {
    // A start below the window fails here on the first pass.
    if (cursor < kWindowStart || cursor >= kWindowEnd) return std::nullopt;
    MemoryElement element = element_at(cursor);
    elements.push_back(element);
    // The walk stops at the first element whose end reaches the range end. A range ending exactly
    // on an element boundary does not pull in the next element.
    if (element.end >= *end) break;
    cursor = element.end;
  }
  return elements;
}

}  // namespace ipu_package

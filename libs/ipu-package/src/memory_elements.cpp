// The ipu21 memory-element walk over an address range.
#include "ipu_package/memory_elements.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_package/memory_map.hpp"

namespace ipu_package {
namespace {

constexpr std::uint32_t kSmallElementBytes = 0x4000;
constexpr std::uint32_t kLargeElementBytes = 0x8000;
constexpr std::uint32_t kLargeElementsStart = 0x80000;
constexpr std::uint32_t kSmallElementCount = 13;

MemoryElement element_at(std::uint32_t address) {
  if (address >= kLargeElementsStart) {
    std::uint32_t base = address & ~(kLargeElementBytes - 1);
    return {base, kSmallElementCount + ((address - kLargeElementsStart) >> 15), base + kLargeElementBytes};
  }
  std::uint32_t offset = address - kMemoryBase;
  std::uint32_t base = kMemoryBase + (offset & ~(kSmallElementBytes - 1));
  return {base, offset >> 14, base + kSmallElementBytes};
}

}  // namespace

std::optional<std::vector<MemoryElement>> ipu21_effective_memory_elements(std::uint32_t address,
                                                                          std::uint32_t size) {
  auto end = ipu_common::checked_add(address, size);
  if (size == 0 || !end || *end > kMemoryEnd) return std::nullopt;
  std::vector<MemoryElement> elements;
  std::uint32_t cursor = address;
  while (true) {
    if (cursor < kMemoryBase || cursor >= kMemoryEnd) return std::nullopt;
    MemoryElement element = element_at(cursor);
    elements.push_back(element);
    if (element.end >= *end) break;
    cursor = element.end;
  }
  return elements;
}

}  // namespace ipu_package

// The memory elements of ipu21 tile SRAM: 13 elements of 16 KiB from 0x4c000
// (indices 0 to 12) and 13 of 32 KiB from 0x80000 (indices 13 to 25). Two
// accesses to one element conflict, and some kernel operands must lie in
// particular elements; the control-code generator and the graph packager ask
// which elements an address range touches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ipu_package {

struct MemoryElement {
  std::uint32_t base = 0;   // first address of the element
  std::uint32_t index = 0;  // 0..=25
  std::uint32_t end = 0;    // exclusive end of the element

  friend bool operator==(const MemoryElement&, const MemoryElement&) = default;
};

// The elements that address..address + size touches, in ascending address
// order, each once; their ends are the elements' own ends, not clipped to the
// range. No value when size is 0, when the end overflows 32 bits or lies past
// 0xe8000, or when the range starts below 0x4c000.
std::optional<std::vector<MemoryElement>> ipu21_effective_memory_elements(std::uint32_t address,
                                                                          std::uint32_t size);

}  // namespace ipu_package

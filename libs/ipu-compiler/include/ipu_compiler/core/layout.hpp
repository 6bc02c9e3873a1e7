// Layout: a layout record carried by a schedule. The planning core never
// creates or reads one; schedules carry the list along unchanged.
#pragma once

#include <cstdint>
#include <vector>

namespace ipu_compiler {

struct Layout {
  std::vector<std::uint16_t> tiles;
  std::uint64_t value64 = 0;
  std::uint32_t value32 = 0;
  std::uint8_t value8 = 0;

  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace ipu_compiler

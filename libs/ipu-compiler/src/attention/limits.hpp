// The small rounding helpers the attention sources share. The tile memory
// limits they plan against come from ipu_exchange/tile_memory_map.hpp.
#pragma once

#include <cstdint>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_compiler::attention::detail {

using ipu_common::ceil_div;
constexpr std::uint64_t up16(std::uint64_t x) { return (x + 15) / 16 * 16; }
constexpr std::uint64_t up8(std::uint64_t x) { return (x + 7) / 8 * 8; }

}  // namespace ipu_compiler::attention::detail

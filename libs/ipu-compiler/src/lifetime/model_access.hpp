// Small helpers shared by the lifetime area's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::lifetime_detail {

inline constexpr std::size_t kNoIndex = SIZE_MAX;

// A tensor on one tile.
struct TileKey {
  std::uint64_t tensor;
  std::uint16_t tile;
  friend bool operator==(const TileKey&, const TileKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TileKey& key) {
    return H::combine(std::move(h), key.tensor, key.tile);
  }
};

}  // namespace ipu_compiler::lifetime_detail

// Block orders: the eight fixed element orders inside one block of a blocked
// host tensor, in which the tile kernels read a block's bytes. Code 1 is the
// patch-embedding input, 4 FP16 (and expanded FP8) GEMM weights, 5 native FP8
// GEMM weights, 7 biases and the position bias; 0, 2, 3 and 6 are defined but
// unused. The serialisers walk a block with for_each_in_block_order; the run
// program calls block_coordinates to gather host values in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace ipu_runtime::blocked_data {

using BlockOrder = std::uint8_t;

inline constexpr BlockOrder kPatchInputOrder = 1;
inline constexpr BlockOrder kGemmWeightOrder = 4;
inline constexpr BlockOrder kNativeF8WeightOrder = 5;
inline constexpr BlockOrder kBiasOrder = 7;

// The 16-column interleave: position p of a group of 16 columns holds column
// (p & 1) + 2 (p >> 2) + 4 (p & 2): 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, ...
constexpr std::uint16_t interleave16(std::uint16_t p) noexcept {
  return static_cast<std::uint16_t>((p & 1u) + 2u * (p >> 2) + 4u * (p & 2u));
}

// The elements a block holds, counted in 16 bits: rows x columns modulo
// 65536. A block of 65536 or more elements wraps; its bytes then fall short
// of its binding's slice, which the host tensor set's size check rejects.
constexpr std::uint16_t block_element_count(std::uint16_t rows, std::uint16_t columns) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(rows) * columns);
}

struct BlockCoordinate {
  std::uint16_t row = 0;
  std::uint16_t column = 0;

  friend bool operator==(const BlockCoordinate&, const BlockCoordinate&) = default;
};

// The (row, column) inside a block of `rows` rows of element `index` of the
// order, all arithmetic in 16 bits. `columns` does not enter the result. An
// order code above 7, or a block too small for its order (a zero divisor),
// stops the run; the system never passes either.
BlockCoordinate block_coordinates(BlockOrder order, std::uint16_t rows, std::uint16_t columns,
                                  std::uint16_t index);

// Whether a block of this shape meets its order's requirement (columns a
// multiple of the strip width; in orders 3 to 5 rows a non-zero multiple of
// the tile height and columns a multiple of 16) and holds fewer than 65536
// elements, so that a direct walk gives the same order as block_coordinates.
bool block_walk_is_direct(BlockOrder order, std::uint16_t rows, std::uint16_t columns) noexcept;

// Calls visit(row, column) for the block_element_count(rows, columns) first
// elements of the order, exactly as block_coordinates gives them.
template <typename Visit>
void for_each_in_block_order(BlockOrder order, std::uint16_t rows, std::uint16_t columns, Visit&& visit) {
  if (!block_walk_is_direct(order, rows, columns)) {
    const std::uint32_t count = block_element_count(rows, columns);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto at = block_coordinates(order, rows, columns, static_cast<std::uint16_t>(i));
      visit(at.row, at.column);
    }
    return;
  }
  constexpr std::array<std::uint16_t, 16> p{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  if (order <= 2) {  // row-major strips of 8, 16 or 32 columns
    const std::uint16_t g = static_cast<std::uint16_t>(8u << order);
    for (std::uint16_t strip = 0; strip < columns; strip = static_cast<std::uint16_t>(strip + g)) {
      for (std::uint16_t row = 0; row < rows; ++row) {
        for (std::uint16_t k = 0; k < g; ++k) visit(row, static_cast<std::uint16_t>(strip + k));
      }
    }
  } else if (order <= 5) {  // column-major tiles of 8, 16 or 32 rows by 16 columns
    const std::uint16_t g = static_cast<std::uint16_t>(8u << (order - 3));
    for (std::uint16_t tile_column = 0; tile_column < columns;
         tile_column = static_cast<std::uint16_t>(tile_column + 16)) {
      for (std::uint16_t tile_row = 0; tile_row < rows; tile_row = static_cast<std::uint16_t>(tile_row + g)) {
        for (const std::uint16_t offset : p) {
          const auto column = static_cast<std::uint16_t>(tile_column + offset);
          for (std::uint16_t k = 0; k < g; ++k) visit(static_cast<std::uint16_t>(tile_row + k), column);
        }
      }
    }
  } else {  // row-major strips of 16 columns, interleaved
    for (std::uint16_t strip = 0; strip < columns; strip = static_cast<std::uint16_t>(strip + 16)) {
      for (std::uint16_t row = 0; row < rows; ++row) {
        for (const std::uint16_t offset : p) visit(row, static_cast<std::uint16_t>(strip + offset));
      }
    }
  }
}

}  // namespace ipu_runtime::blocked_data

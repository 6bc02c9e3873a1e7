/*
 * Maps an index in one of the block walk orders 0 to 7 to the (row, column) it visits.
 * block_walk_is_direct reports whether rows x columns fits 16 bits and the walk's column (and, for
 * orders 3 to 5, row) multiples hold. Unknown orders and zero divisors stop the program.
 */
#include "ipu_runtime/blocked_data/block_order.hpp"

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"

namespace ipu_runtime::blocked_data {
namespace {

using u16 = std::uint16_t;

// Keeps only the low 16 bits of the product, so 8192 rows x strip 8 wraps to 0 and stops the walk.
u16 mul16(u16 a, u16 b) { return static_cast<u16>(static_cast<std::uint32_t>(a) * b); }

u16 divisor_or_stop(u16 divisor, BlockOrder order, u16 rows) {
  if (divisor == 0)
    ipu_common::fatal(fmt::format("block order {} cannot walk a block of {} rows", order, rows));
  return divisor;
}

}  // namespace

BlockCoordinate block_coordinates(BlockOrder order, u16 rows, u16 /*columns*/, u16 index) {
  if (order > 7) ipu_common::fatal(fmt::format("unknown block order {}", order));
  // Orders 0 to 2 (strips 8, 16, 32 wide) and 6, 7 (16 wide, column through interleave16) walk
  // column strips, each row by row: order 0, 4 rows, index 37 gives n 32, strip 1, r 5, so row 0,
  // column 13.
  if (order <= 2 || order >= 6) {
    const u16 g = order <= 2 ? static_cast<u16>(8u << order) : u16{16};
    const u16 n = divisor_or_stop(mul16(rows, g), order, rows);
    const u16 strip = index / n;
    const u16 r = index % n;
    const u16 within = r % g;
    return {static_cast<u16>(r / g),
            static_cast<u16>(mul16(strip, g) + (order <= 2 ? within : interleave16(within)))};
  }
  // Orders 3 to 5 walk tiles of g (8, 16, 32) rows by 16 columns, down each strip first and rows
  // first inside a tile; fewer than g rows give n 0 and stop.
  const u16 g = static_cast<u16>(8u << (order - 3));
  const u16 tile = index / (16 * g);
  const u16 r = index % (16 * g);
  const u16 n = divisor_or_stop(rows / g, order, rows);
  return {static_cast<u16>(mul16(tile % n, g) + r % g),
          static_cast<u16>(mul16(tile / n, 16) + interleave16(r / g))};
}

bool block_walk_is_direct(BlockOrder order, u16 rows, u16 columns) noexcept {
  if (order > 7 || static_cast<std::uint32_t>(rows) * columns > 0xFFFF) return false;
  if (order <= 2) return columns % (8u << order) == 0;
  if (order <= 5) {
    const std::uint32_t g = 8u << (order - 3);
    return rows >= g && rows % g == 0 && columns % 16 == 0;
  }
  return columns % 16 == 0;
}

}  // namespace ipu_runtime::blocked_data

/*
 * Lays out the C600's logical tiles as physical ids. From two physical ids it derives the
 * sender-to-receiver latency used by the program builders, and a direction code from the sign of a
 * shared column-distance term. The layout pairs consecutive logical tiles and fills columns of 23
 * pairs, reversing the row order in every odd column.
 */
#include "ipu_exchange/topology.hpp"

#include <cstdlib>

#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

// Timing fields of a physical id.
std::int32_t half(std::int32_t p) { return (p >> 5) & 1; }
std::int32_t sub(std::int32_t p) { return (p >> 2) & 7; }
// fold maps 0..15 onto 0..7 and back down to 0: 8 gives 7, 15 gives 0.
std::int32_t fold(std::int32_t x) { return x < 8 ? x : 15 - x; }

// The signed column distance term shared by the latency and the direction.
std::int32_t column_distance(std::int32_t s, std::int32_t r) {
  const bool pair_bit = ((r >> 1) & 1) != 0;
  const bool same = half(r) == (r & 1);
  const std::int32_t e = pair_bit ? (same ? 2 : 4) : (same ? 1 : 5);
  return e + 6 * (fold(physical_column(r)) - fold(physical_column(s)) - ((s & 1) ^ half(s)));
}

}  // namespace

Topology Topology::c600() {
  std::vector<std::uint16_t> physical(kC600TileCount);
  for (std::uint32_t b = 0; b < kC600TileCount; ++b) {
    const std::uint32_t pair = b / 2;
    const std::uint32_t column = pair / 23;
    const std::uint32_t position = pair % 23;
    const std::uint32_t row = column % 2 == 0 ? position : 22 - position;
    // Example: tile 47 is pair 23, column 1, position 0, so row 22, giving 22 * 64 + 0 + 2 + 1 =
    // 1411.
    physical[b] = static_cast<std::uint16_t>(row * 64 + (column / 2) * 4 + (b % 2) * 2 + column % 2);
  }
  return Topology(std::move(physical));
}

std::uint16_t Topology::physical(std::uint16_t logical) const {
  if (logical >= physical_.size()) throw ExchangeError::tile(logical);
  return physical_[logical];
}

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) noexcept {
  const std::int32_t s = sender;
  const std::int32_t r = receiver;
  const std::int32_t d = column_distance(s, r);
  const std::int32_t t = half(s) != half(r) ? 16 - sub(s) : sub(s) + 1;
  return 8 * half(s) + t + 4 * fold(physical_column(s)) - physical_column(r) - 4 * fold(physical_column(r)) +
         2 * (physical_row(s) - physical_row(r)) + std::abs(d) - 31;
}

std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver) noexcept {
  // A zero distance gives 2.
  return column_distance(sender, receiver) > 0 ? 1 : 2;
}

}  // namespace ipu_exchange

// C600 tile numbering and tile-to-tile exchange timing: the logical-to-physical
// tile table, the cycle latency from a sending to a receiving tile and the
// direction code of a send. The program builders, the exchange lowering and
// the schedule model stand on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu_exchange {

struct PointToPointExchange;
struct MulticastExchange;

// Number of tiles of a C600 card.
inline constexpr std::uint16_t kC600TileCount = 1472;

// Fields of an 11-bit physical tile id: bit 0 column parity, bit 1 tile within
// the pair, bits 2-5 column pair, bits 6-10 row.
constexpr std::int32_t physical_row(std::uint16_t p) noexcept { return (p >> 6) & 31; }
constexpr std::int32_t physical_column(std::uint16_t p) noexcept { return (p >> 2) & 15; }

// Maps logical tile ids (the index) to physical tile ids. Planners and the
// lowering speak logical ids; the encoder converts them here.
class Topology {
 public:
  // The C600 numbering: 1472 tiles, pairs run down even columns and up odd
  // columns; logical 0, 1, 2, 3 are physical 0, 2, 64, 66.
  static Topology c600();

  std::size_t size() const noexcept { return physical_.size(); }
  std::span<const std::uint16_t> physical_ids() const noexcept { return physical_; }

  // The physical id of a logical tile; ExchangeError::Tile when out of range.
  std::uint16_t physical(std::uint16_t logical) const;

  // The programs of one copy of `count` words from `sender` to `receiver`
  // (logical ids); see programs.hpp.
  PointToPointExchange point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                      std::uint32_t count) const;

  // The programs of one copy of `count` words from `sender` to every tile of
  // `receivers` (logical ids), starting `schedule_offset` cycles into the
  // phase; see programs.hpp.
  MulticastExchange multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                              std::uint32_t count, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<std::uint16_t> physical) : physical_(std::move(physical)) {}
  std::vector<std::uint16_t> physical_;
};

// Cycle offset f from sender to receiver (physical ids): a receiver's first
// XPIC wait ends f + 1 cycles after the cycle in which the sender's send word
// starts. On the C600 it lies in -78..=112. Accepts any ids.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) noexcept;

// Direction code of a send to one receiver (physical ids): 1 or 2.
std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver) noexcept;

}  // namespace ipu_exchange

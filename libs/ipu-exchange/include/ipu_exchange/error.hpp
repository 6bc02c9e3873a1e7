// ExchangeError: the one error type of the exchange program encoder. Every
// fallible encoder operation throws it; the compiler wraps it as its own
// exchange error kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu_common/error.hpp"

namespace ipu_exchange {

// The largest word count one copy can move (4095 + 53).
inline constexpr std::uint32_t kMaxExchangeCount = 4148;

class ExchangeError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t {
    Tile,           // logical tile id out of range
    DuplicateTile,  // sender equals receiver
    Count,          // word count outside 1..=4148
    ReceiverSet,    // invalid multicast receiver list
    Schedule,       // a program shape or timing that cannot be encoded
    Address,        // a tile address that cannot be encoded
    HostPacket,     // a host transfer address, length or tile outside the packet formats
  };

  // "logical tile {tile} is out of range"
  static ExchangeError tile(std::uint16_t logical_tile);
  // "exchange endpoints must be distinct"
  static ExchangeError duplicate_tile();
  // "exchange count {count} is outside 1..=4148"
  static ExchangeError count(std::uint32_t count);
  // "invalid multicast receiver set"
  static ExchangeError receiver_set();
  // "exchange schedule is not encodable: {reason}"; the reasons are fixed
  // texts, one per failing check.
  static ExchangeError schedule(std::string_view reason);
  // "tile address 0x{address:x} is not encodable"
  static ExchangeError address(std::uint32_t address);
  // "host exchange address or length is not encodable"
  static ExchangeError host_packet();

  Kind kind() const noexcept { return kind_; }
  // The payload of Tile, Count and Address (the tile id, count or address);
  // 0 for the other kinds.
  std::uint32_t value() const noexcept { return value_; }
  // The reason text of a Schedule error; empty for the other kinds.
  std::string_view reason() const noexcept { return reason_; }

  // The kind name followed by its payload: Tile(5), DuplicateTile,
  // Count(0), Schedule("sender delay"), Address(327681), HostPacket.
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

  friend bool operator==(const ExchangeError& a, const ExchangeError& b) noexcept {
    return a.kind_ == b.kind_ && a.value_ == b.value_ && a.reason_ == b.reason_;
  }

 private:
  ExchangeError(Kind kind, std::string display, std::uint32_t value, std::string_view reason)
      : Error(std::move(display)), kind_(kind), value_(value), reason_(reason) {}

  Kind kind_;
  std::uint32_t value_;
  std::string reason_;
};

std::string_view kind_name(ExchangeError::Kind kind) noexcept;

}  // namespace ipu_exchange

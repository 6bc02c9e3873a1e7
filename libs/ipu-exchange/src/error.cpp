/*
 * Builds each kind of ExchangeError with its message, the one number or reason it carries, and a
 * zero value where it carries none. It also renders an error as its kind name or as a debug string
 * such as Tile(5), Count(0) or Schedule with the quoted reason.
 */
#include "ipu_exchange/error.hpp"

#include <fmt/format.h>

namespace ipu_exchange {

ExchangeError ExchangeError::tile(std::uint16_t logical_tile) {
  return {Kind::Tile, fmt::format("logical tile {} is out of range", logical_tile), logical_tile, {}};
}

ExchangeError ExchangeError::duplicate_tile() {
  return {Kind::DuplicateTile, "exchange endpoints must be distinct", 0, {}};
}

ExchangeError ExchangeError::count(std::uint32_t count) {
  return {
      Kind::Count, fmt::format("exchange count {} is outside 1..={}", count, kMaxExchangeCount), count, {}};
}

ExchangeError ExchangeError::receiver_set() {
  return {Kind::ReceiverSet, "invalid multicast receiver set", 0, {}};
}

// The reason goes both into the message and into its own field, so debug() can show it without the
// message's fixed prefix.
ExchangeError ExchangeError::schedule(std::string_view reason) {
  return {Kind::Schedule, fmt::format("exchange schedule is not encodable: {}", reason), 0, reason};
}

ExchangeError ExchangeError::address(std::uint32_t address) {
  return {Kind::Address, fmt::format("tile address 0x{:x} is not encodable", address), address, {}};
}

// No value is carried, so every refused host address, length, tile or staging offset reports the
// same error.
ExchangeError ExchangeError::host_packet() {
  return {Kind::HostPacket, "host exchange address or length is not encodable", 0, {}};
}

std::string_view kind_name(ExchangeError::Kind kind) noexcept {
  using Kind = ExchangeError::Kind;
  switch (kind) {
    case Kind::Tile:
      return "Tile";
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return "Count";
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return "Schedule";
    case Kind::Address:
      return "Address";
    case Kind::HostPacket:
      return "HostPacket";
  }
  // Reached only for a Kind value outside its enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view ExchangeError::kind_name() const noexcept { return ipu_exchange::kind_name(kind_); }

// Only Tile, Count and Address carry a meaningful value and print it; DuplicateTile, ReceiverSet
// and HostPacket hold 0 and print their name alone.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
    case Kind::Count:
    case Kind::Address:
      return fmt::format("{}({})", kind_name(), value_);
    case Kind::Schedule:
      return fmt::format("Schedule({})", ipu_common::debug_quote(reason_));
    default:
      return std::string(kind_name());
  }
}

}  // namespace ipu_exchange

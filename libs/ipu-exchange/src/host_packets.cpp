#include "ipu_exchange/host_packets.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

constexpr std::uint32_t kHostPage = 4096;
// Unit counts of a host offset must leave descriptor bit 31 to the tile bit.
constexpr std::uint32_t kMaxOffsetUnits = 0x8000000;

std::uint32_t tile_bit(std::uint16_t tile) { return std::uint32_t{tile & 1u} << 31; }

std::uint32_t page_rest(std::uint32_t host_offset) { return kHostPage - host_offset % kHostPage; }

std::uint32_t descriptor(std::uint16_t tile, std::uint32_t count, std::uint32_t host_offset,
                         std::uint32_t unit) {
  const std::uint32_t offset_units = host_offset / unit;
  if (offset_units >= kMaxOffsetUnits) throw ExchangeError::host_packet();
  return count | offset_units << 4 | tile_bit(tile);
}

std::uint32_t advance(std::uint32_t value, std::uint32_t size) {
  const auto next = ipu_common::checked_add(value, size);
  if (!next) throw ExchangeError::host_packet();
  return *next;
}

// Refuses a transfer that no packet plan can carry: empty, a host offset or
// length off 4 bytes, a tile address off `tile_alignment` bytes, or a tile the
// header cannot name.
void check_transfer(std::uint16_t tile, std::uint32_t tile_address, std::uint32_t tile_alignment,
                    std::uint32_t host_offset, std::uint32_t length) {
  if (length == 0 || tile_address % tile_alignment != 0 || host_offset % 4 != 0 || length % 4 != 0 ||
      tile > kMaxHeaderTile) {
    throw ExchangeError::host_packet();
  }
}

// Cuts a transfer into packets that each stay within one host page. Where the
// host offset is 64-aligned and at least 64 bytes are left on the page, a
// packet is large: whole 64-byte units up to `large_limit` bytes. Otherwise it
// is small: the rest when it is 60 bytes or less, else 32 bytes. `make` checks
// and encodes each packet from its tile address, host offset, size and class;
// host offset and tile address then advance by the size, an overflow of either
// being refused.
template <typename Make>
std::vector<HostPacket> cut_transfer(std::uint32_t tile_address, std::uint32_t host_offset,
                                     std::uint32_t length, std::uint32_t large_limit, Make make) {
  std::vector<HostPacket> packets;
  std::uint32_t remaining = length;
  while (remaining > 0) {
    std::uint32_t size = std::min(remaining, page_rest(host_offset));
    const bool large = host_offset % 64 == 0 && size >= 64;
    if (large) {
      size = std::min(size, large_limit) / 64 * 64;
    } else if (size > 60) {
      size = 32;
    }
    packets.push_back(make(tile_address, host_offset, size, large));
    host_offset = advance(host_offset, size);
    tile_address = advance(tile_address, size);
    remaining -= size;
  }
  return packets;
}

}  // namespace

std::vector<HostPacket> plan_host_to_tile(std::uint16_t tile, std::uint32_t tile_address,
                                          std::uint32_t host_offset, std::uint32_t length) {
  check_transfer(tile, tile_address, 32, host_offset, length);
  const auto make = [tile](std::uint32_t address, std::uint32_t offset, std::uint32_t size, bool large) {
    if (address % 32 != 0 || address < kHostWindowStart || address > kHostWindowLast || size < 4) {
      throw ExchangeError::host_packet();
    }
    const std::uint32_t header =
        (large ? 0xEC000200u : 0xCC000200u) | std::uint32_t{tile} << 15 | (address - kHostWindowStart) >> 5;
    // A full 1024-byte large packet is coded as count 0.
    const std::uint32_t count = large ? (size / 64) % 16 : size / 4;
    return HostPacket{header, descriptor(tile, count, offset, large ? 64 : 4), address, offset, size};
  };
  return cut_transfer(tile_address, host_offset, length, 1024, make);
}

std::vector<HostPacket> plan_tile_to_host(std::uint16_t tile, std::uint32_t tile_address,
                                          std::uint32_t host_offset, std::uint32_t length) {
  check_transfer(tile, tile_address, 4, host_offset, length);
  const auto make = [tile](std::uint32_t address, std::uint32_t offset, std::uint32_t size, bool large) {
    if (size < 4) throw ExchangeError::host_packet();
    const std::uint32_t header = (large ? 0xA0000000u : 0x80000000u) | std::uint32_t{tile} << 15;
    const std::uint32_t count = large ? size / 64 : size / 4;
    return HostPacket{header, descriptor(tile, count, offset, large ? 64 : 4), address, offset, size};
  };
  return cut_transfer(tile_address, host_offset, length, 256, make);
}

}  // namespace ipu_exchange

// Host packet plans: the cutting of a transfer between host memory and one
// tile into packets that never cross a 4096-byte host page, with the packet
// header and descriptor words. The host transfer planner calls these with
// physical tile numbers; the host programs (host_programs.hpp) build on them.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_exchange {

// One host packet: its two packet words and what it moves.
struct HostPacket {
  std::uint32_t header = 0;
  std::uint32_t descriptor = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t size = 0;  // bytes

  friend bool operator==(const HostPacket&, const HostPacket&) = default;
};

// Largest physical tile number the host operations accept.
inline constexpr std::uint16_t kMaxHostTile = 4095;
// Largest physical tile number a packet header can carry: the tile sits in
// header bits 15-25, and bits 26 and 27 are packet flags, so a larger number
// would address another tile. (Every C600 tile is far below it.)
inline constexpr std::uint16_t kMaxHeaderTile = 2047;
// Tile addresses a host-to-tile packet (and a completion) may land on.
inline constexpr std::uint32_t kHostWindowStart = tile_memory::kExchangeWindowStart;
inline constexpr std::uint32_t kHostWindowLast = 0x53FFF;

// Packets of `length` bytes from host memory at `host_offset` to `tile` at
// `tile_address`: large packets of 64-byte units (up to 1024 bytes) where the
// host offset is 64-aligned, else small packets of 4-byte units (up to 60
// bytes as the last packet, else 32). ExchangeError::HostPacket for anything
// outside the packet formats.
std::vector<HostPacket> plan_host_to_tile(std::uint16_t tile, std::uint32_t tile_address,
                                          std::uint32_t host_offset, std::uint32_t length);

// Packets of `length` bytes from `tile` at `tile_address` to host memory at
// `host_offset`: large packets up to 256 bytes where the host offset is
// 64-aligned, else small ones. ExchangeError::HostPacket on bad input.
std::vector<HostPacket> plan_tile_to_host(std::uint16_t tile, std::uint32_t tile_address,
                                          std::uint32_t host_offset, std::uint32_t length);

}  // namespace ipu_exchange

// Control words and packet fields of host exchange programs: what the host
// program assembler (host_programs.hpp) and the packet planner
// (host_packets.hpp) emit, and what a tile running those programs (the
// emulated card) decodes.
#pragma once

#include <cstdint>

namespace ipu_exchange {

// Control words of host operations (no cycles of their own).
inline constexpr std::uint32_t kHostReceiveCount = 0x19800000;  // | words of the transfer
inline constexpr std::uint32_t kHostSendStart = 0x19800001;
inline constexpr std::uint32_t kHostSync = 0x438080A6;
inline constexpr std::uint32_t kHostOperationSync = 0x438080A0;
inline constexpr std::uint32_t kHostOperationTile = 0x19800600;  // | (tile & 0x3D)
inline constexpr std::uint32_t kHostOperationEnd = 0x19800640;
// Continues the packet-word send by two words for every further packet.
inline constexpr std::uint32_t kPacketPairLongSend = 0x70200003;
// A tile-to-host data send: | (bytes / 4 - 1) << 21 | (tile address & 0xFFFFC) << 1.
inline constexpr std::uint32_t kHostDataSend = 0x78000003;
inline constexpr std::uint32_t kCompletionHeader = 0xC8000200;
inline constexpr std::uint32_t kLastHeaderBits = 0x0C000000;

// Packet headers: bits 30-31 the class, bit 29 a large packet, bits 15-25 the
// tile, bits 0-8 the landing address in 32-byte units above the host window
// (host-to-tile and completion packets).
inline constexpr std::uint32_t kHeaderClassMask = 0xC0000000;
inline constexpr std::uint32_t kHostToTileClass = 0xC0000000;
inline constexpr std::uint32_t kTileToHostClass = 0x80000000;
inline constexpr std::uint32_t kLargePacketBit = 0x20000000;
inline constexpr std::uint32_t kHeaderTileShift = 15;
inline constexpr std::uint32_t kHeaderTileMask = 0x7FF;
inline constexpr std::uint32_t kHeaderAddressMask = 0x1FF;
// Packet descriptors: bits 0-3 the unit count, bits 4-30 the host offset in
// units (64 bytes for a large packet, 4 for a small one), bit 31 tile bit 0.
inline constexpr std::uint32_t kDescriptorCountMask = 0xF;
inline constexpr std::uint32_t kDescriptorOffsetShift = 4;
inline constexpr std::uint32_t kDescriptorOffsetMask = 0x7FFFFFF;
inline constexpr std::uint32_t kLargePacketUnit = 64;
inline constexpr std::uint32_t kSmallPacketUnit = 4;

}  // namespace ipu_exchange

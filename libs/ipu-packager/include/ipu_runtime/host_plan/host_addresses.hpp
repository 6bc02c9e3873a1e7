// Fixed tile addresses of the host exchange runtime inside every tile's
// exchange window, and the host page geometry. The static host layout, the
// per-tile host plans and the static runtime agree on them.
#pragma once

#include <cstdint>

#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_runtime {

// Bytes of one host packet slot (and the most one host packet carries).
inline constexpr std::uint32_t kHostSlotBytes = 4096;
// Page ids of the host exchange: the command page and the host data page.
inline constexpr std::uint32_t kHostCommandPageId = 0;
inline constexpr std::uint32_t kHostDataPageId = 1;

// The two exchange-request mask words of a phase in which the tile asks for
// host traffic on behalf of other tiles.
inline constexpr std::uint32_t kHostRequestMaskAddress = ipu_exchange::tile_memory::kExchangeWindowStart;
// Packet words (header and descriptor per packet) of the tile's own transfer.
inline constexpr std::uint32_t kHostPacketWordsAddress = 0x50008;
// Where the completion reply of a tile-to-host transfer lands.
inline constexpr std::uint32_t kHostCompletionAddress = 0x50160;
// Staging candidates: 32-byte steps from the first to the last start.
inline constexpr std::uint32_t kHostStagingFirst = 0x50180;
inline constexpr std::uint32_t kHostStagingLast = 0x53FE0;
inline constexpr std::uint32_t kHostStagingStep = 32;
// Host packets land only below this address; a transfer whose tile range ends
// above it goes through the staging range.
inline constexpr std::uint32_t kHostPacketWindowEnd = 0x54000;

}  // namespace ipu_runtime

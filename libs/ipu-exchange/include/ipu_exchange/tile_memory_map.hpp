// The fixed SRAM map of one "ipu21" tile, the one definition every component
// uses: the usable window, the tile's start address, the exchange staging
// window (also used for host staging), the exchange plan area, the
// interleaved element, the data window, the memory elements and the largest
// byte count one exchange transfer carries. The planners, the lowering, the
// packager, the package, the driver, the emulated card and the run program
// take their addresses and limits from here rather than spelling them out.
#pragma once

#include <cstdint>

#include "ipu_exchange/error.hpp"

namespace ipu_exchange::tile_memory {

// The usable tile SRAM: [0x4c000, 0xe8000).
inline constexpr std::uint32_t kWindowStart = 0x4c000;
inline constexpr std::uint32_t kWindowEnd = 0xe8000;
inline constexpr std::uint32_t kWindowBytes = kWindowEnd - kWindowStart;  // 0x9c000

// Where a tile's loaded image starts and the tile starts executing: the start
// stub right above the window's 16-byte head.
inline constexpr std::uint32_t kTileStartAddress = kWindowStart + 0x10;  // 0x4c010

// The exchange staging window [0x50000, 0x58000): data received by an exchange
// phase lands here at 32-byte aligned offsets whose cursors restart at its
// start in every phase; host transfers stage through it too.
inline constexpr std::uint32_t kExchangeWindowStart = 0x50000;
inline constexpr std::uint32_t kExchangeWindowEnd = 0x58000;
inline constexpr std::uint32_t kExchangeWindowBytes = kExchangeWindowEnd - kExchangeWindowStart;
inline constexpr std::uint32_t kStagingAlignment = 32;

// The per-tile exchange plans are laid out from here upwards, right above the
// staging window.
inline constexpr std::uint32_t kPlanAreaStart = kExchangeWindowEnd;  // 0x58000

// The interleaved memory element [0x80000, 0x88000): accumulators and score
// blocks; the ordinary low elements end where it starts.
inline constexpr std::uint32_t kInterleavedStart = 0x80000;
inline constexpr std::uint32_t kInterleavedEnd = 0x88000;
inline constexpr std::uint32_t kInterleavedBytes = kInterleavedEnd - kInterleavedStart;

// The data window above the interleaved element that the run program hands
// to the GEMM and attention planners: [0x88000, 0xe7bb0). The top of the
// window above it, 0xe7bb0..0xe8000, is never given out (the supervisor stack
// grows down from the window end).
inline constexpr std::uint32_t kDataWindowStart = kInterleavedEnd;
inline constexpr std::uint32_t kDataWindowEnd = 0xe7bb0;

// The memory elements: 13 of 16 KiB from the window start (indices 0 to 12),
// then 32 KiB ones from the interleaved element up to the window end.
inline constexpr std::uint32_t kSmallElementBytes = 0x4000;
inline constexpr std::uint32_t kSmallElementCount = 13;
inline constexpr std::uint32_t kLargeElementsStart = kInterleavedStart;
inline constexpr std::uint32_t kLargeElementBytes = 0x8000;
static_assert(kWindowStart + kSmallElementCount * kSmallElementBytes == kLargeElementsStart);

// The largest byte count of one exchange transfer: the encoder's largest word
// count (4148 words, 16592 bytes).
inline constexpr std::uint32_t kMaxTransferBytes = kMaxExchangeCount * 4;
static_assert(kMaxTransferBytes == 16592);

}  // namespace ipu_exchange::tile_memory

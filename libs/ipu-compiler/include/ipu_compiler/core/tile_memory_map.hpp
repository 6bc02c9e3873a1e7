// The fixed SRAM map of one "ipu21" tile as every planner and the lowering see
// it: the usable window, the exchange staging window (also used for host
// staging), the exchange plan area, the interleaved element, the data window,
// and the largest byte count one exchange transfer carries. Every area takes
// its addresses and limits from here rather than spelling them out.
#pragma once

#include <cstdint>

#include "ipu_exchange/error.hpp"

namespace ipu_compiler::tile_memory {

// The usable tile SRAM: [0x4c000, 0xe8000).
inline constexpr std::uint32_t kWindowStart = 0x4c000;
inline constexpr std::uint32_t kWindowEnd = 0xe8000;

// The exchange staging window [0x50000, 0x58000): data received by an exchange
// phase lands here at 32-byte aligned offsets whose cursors restart at its
// start in every phase; host transfers stage through it too.
inline constexpr std::uint32_t kExchangeWindowStart = 0x50000;
inline constexpr std::uint32_t kExchangeWindowEnd = 0x58000;
inline constexpr std::uint32_t kExchangeWindowBytes = kExchangeWindowEnd - kExchangeWindowStart;
inline constexpr std::uint32_t kStagingAlignment = 32;

// The per-tile exchange plans are laid out from here upwards.
inline constexpr std::uint32_t kPlanAreaStart = 0x58000;

// The interleaved memory element [0x80000, 0x88000): accumulators and score
// blocks; the ordinary low elements end where it starts.
inline constexpr std::uint32_t kInterleavedStart = 0x80000;
inline constexpr std::uint32_t kInterleavedEnd = 0x88000;
inline constexpr std::uint32_t kInterleavedBytes = kInterleavedEnd - kInterleavedStart;

// The data window above the interleaved element that the run program hands
// to the GEMM and attention planners: [0x88000, 0xe7bb0).
inline constexpr std::uint32_t kDataWindowStart = kInterleavedEnd;
inline constexpr std::uint32_t kDataWindowEnd = 0xe7bb0;

// The largest byte count of one exchange transfer: the encoder's largest word
// count (4148 words, 16592 bytes).
inline constexpr std::uint32_t kMaxTransferBytes = ipu_exchange::kMaxExchangeCount * 4;
static_assert(kMaxTransferBytes == 16592);

}  // namespace ipu_compiler::tile_memory

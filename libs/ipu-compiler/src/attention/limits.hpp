// Fixed sizes of the tile memory map that bound attention blocks, and the
// small arithmetic helpers shared by the attention sources.
#pragma once

#include <cstdint>

namespace ipu_compiler::attention::detail {

// The largest byte count one exchange transfer carries (4148 words).
inline constexpr std::uint64_t kTransferBytes = 16592;
// The exchange staging window [0x50000, 0x58000) that receives K/V pairs.
inline constexpr std::uint32_t kExchangeWindowStart = 0x50000;
inline constexpr std::uint64_t kExchangeWindowBytes = 0x8000;
// The interleaved element [0x80000, 0x88000) that holds score blocks.
inline constexpr std::uint32_t kScoreAddress = 0x80000;
inline constexpr std::uint64_t kScoreBytes = 0x8000;

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
constexpr std::uint64_t up16(std::uint64_t x) { return (x + 15) / 16 * 16; }
constexpr std::uint64_t up8(std::uint64_t x) { return (x + 7) / 8 * 8; }

}  // namespace ipu_compiler::attention::detail

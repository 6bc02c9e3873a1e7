// The encoder's tile memory policy from the environment: the resident and
// transient orders over the three "ipu21" SRAM regions ("ordinary-low",
// "interleaved", "ordinary-high") and the policy built from them over
// 0x58000..0xE7BB0. Read on the full road, and on the MAP-only road when it
// is asked to use the encoder's policy.
#pragma once

#include <string_view>
#include <vector>

#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "marwen/environment.hpp"

namespace marwen {

using RegionOrder = std::vector<ipu_compiler::Ipu21SramElement>;

// The SRAM bounds of the encoder's policy: from the exchange plan area up to
// the end of the data window.
inline constexpr std::uint32_t kEncoderSramBase = ipu_exchange::tile_memory::kPlanAreaStart;
inline constexpr std::uint32_t kEncoderSramLimit = ipu_exchange::tile_memory::kDataWindowEnd;

// "ordinary-high", "ordinary-low", "interleaved".
RegionOrder default_resident_order();
// "ordinary-low", "interleaved", "ordinary-high".
RegionOrder default_transient_order();

// Unset or not UTF-8: `fallback`. Otherwise split at every comma, each piece
// trimmed of Unicode white space and named exactly; anything else stops the
// run with "invalid IPU21 SRAM region <piece> in <name>; expected ..." (the
// three names). Repeats are kept (the policy refuses them).
RegionOrder memory_region_order(const Environment& env, std::string_view name, const RegionOrder& fallback);

// IPU_SIGLIP_RESIDENT_ORDER, then IPU_SIGLIP_TRANSIENT_ORDER, then
// MemoryPolicy::ipu21 over the encoder's SRAM bounds (its error propagates).
ipu_compiler::MemoryPolicy encoder_memory_policy(const Environment& env);

}  // namespace marwen

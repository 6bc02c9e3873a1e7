// The packager's map of one "ipu21" tile's SRAM: which ranges are never given
// out, where data and code may lie and at which granularity. AddressSpace
// turns reserved ranges into the free gaps of a window; data_regions_for_tile
// and executable_regions_for_tile give the gaps that static data, exchange
// plans, profile buffers and code are packed into. Nothing here allocates.
#pragma once

#include <cstdint>
#include <span>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

namespace tile_sram {
namespace tm = ipu_exchange::tile_memory;

// Head of the window: 0x4c000..0x4c018, never given out (the start stub
// lies at 0x4c010).
inline constexpr std::uint32_t kHeadStart = tm::kWindowStart;
inline constexpr std::uint32_t kHeadEnd = 0x4c018;
// Data: 0x4c000..0xe7bb0 at byte granularity; the top of the window is
// never given out.
inline constexpr std::uint32_t kDataSpaceStart = tm::kWindowStart;
inline constexpr std::uint32_t kDataSpaceEnd = tm::kDataWindowEnd;
// Code: 0x4c018..0x80000 in whole 16 KiB elements, each leaving its last 64
// bytes free.
inline constexpr std::uint32_t kExecutableSpaceStart = kHeadEnd;
inline constexpr std::uint32_t kExecutableSpaceEnd = tm::kInterleavedStart;
inline constexpr std::uint32_t kCodeElementBytes = tm::kSmallElementBytes;
inline constexpr std::uint32_t kCodeWindowTail = 64;
// The code window of the first element, 0x4c018..0x4ffc0, usable only when
// no caller range touches 0x4c000..0x50000.
inline constexpr std::uint32_t kFirstElementStart = tm::kWindowStart;
inline constexpr std::uint32_t kFirstElementEnd = tm::kExchangeWindowStart;
inline constexpr AddressRange kFirstElementCodeWindow{kHeadEnd, kFirstElementEnd - kCodeWindowTail};
}  // namespace tile_sram

namespace placement {

// Reserved ranges (any order, possibly overlapping) inside start..end.
struct AddressSpace {
  AddressRanges reserved;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // Appends every non-empty range, in order.
  void reserve_all(std::span<const AddressRange> ranges);

  // The free gaps in ascending order, every reserved range widened outward to
  // multiples of `granularity` (a power of two; anything else stops the run)
  // and the cursor starting at the space start rounded up. A widened end past
  // 2^32 stays past every address, so no gap ever reaches into a reserved
  // range. Consumes the space.
  AddressRanges free_regions(std::uint32_t granularity) &&;
};

}  // namespace placement

// The free data regions of one tile: everything in 0x4c000..0xe7bb0 except
// the head, the exchange staging window, the plan area up to `plan_end`, the
// interleaved element unless allowed, and the ranges of `a` and `b`.
AddressRanges data_regions_for_tile(std::span<const AddressRange> a, std::uint32_t plan_end,
                                    bool interleaved_allowed, std::span<const AddressRange> b);

// The code windows of one tile, sorted by start then end: one window of
// 0x3fc0 bytes per whole free 16 KiB element from the plan end up to
// 0x80000, plus 0x4c018..0x4ffc0 when no range of `a` or `b` touches the
// first element.
AddressRanges executable_regions_for_tile(std::span<const AddressRange> a, std::uint32_t plan_end,
                                          std::span<const AddressRange> b);

}  // namespace ipu_runtime

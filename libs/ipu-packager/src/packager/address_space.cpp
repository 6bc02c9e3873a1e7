/*
 * Finds the free parts of a tile's SRAM address range once reserved ranges are taken out, both for
 * data placement and for code windows. An AddressSpace collects reservations through reserve_all,
 * which drops empty ranges. free_regions can only be called on an rvalue; it widens each
 * reservation outward to the granularity, sorts them by start and sweeps a cursor upward to emit
 * the gaps between them. data_regions_for_tile reserves the fixed areas, optionally the
 * interleaved area, and both caller lists, then asks for byte-granular gaps.
 * executable_regions_for_tile always reserves the interleaved area and cuts element-aligned gaps
 * into one window per code element.
 */
#include "ipu_runtime/packager/address_space.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "ipu_common/fatal.hpp"

namespace ipu_runtime {
namespace {

using tile_sram::tm::kExchangeWindowEnd;
using tile_sram::tm::kExchangeWindowStart;
using tile_sram::tm::kInterleavedEnd;
using tile_sram::tm::kInterleavedStart;
using tile_sram::tm::kPlanAreaStart;

// A widened range; its end may be 2^32.
struct Widened {
  // Held in 64 bits so that rounding an end up cannot wrap; end 0xFFFFFFF1 with granularity 0x10
  // widens to 0x100000000.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Needs a power-of-two granularity: 0x13 with 0x10 gives (0x13 + 0xF) & ~0xF = 0x20, and exact
// multiples stay unchanged.
std::uint64_t round_up(std::uint64_t value, std::uint64_t granularity) {
  return (value + granularity - 1) & ~(granularity - 1);
}

// Half-open overlap test, so a range that only ends at kFirstElementStart or starts at
// kFirstElementEnd does not count.
bool touches_first_element(std::span<const AddressRange> ranges) {
  return std::ranges::any_of(ranges, [](const AddressRange& r) {
    return r.start < tile_sram::kFirstElementEnd && r.end > tile_sram::kFirstElementStart;
  });
}

}  // namespace

namespace placement {

void AddressSpace::reserve_all(std::span<const AddressRange> ranges) {
  for (const AddressRange& range : ranges) {
    if (!range.empty()) reserved.push_back(range);
  }
}

AddressRanges AddressSpace::free_regions(std::uint32_t granularity) && {
  // g & (g - 1) clears the lowest set bit and is zero only for powers of two, so 0x30 gives 0x20
  // and is rejected; zero needs its own test because 0 & (0 - 1) is also zero.
  if (granularity == 0 || (granularity & (granularity - 1)) != 0) {
    ipu_common::fatal(fmt::format("address space granularity {:#x} is not a power of two", granularity));
  }
  const std::uint64_t g = granularity;
  std::vector<Widened> widened;
  widened.reserve(reserved.size());
  for (const AddressRange& range : reserved) {
    if (range.empty()) continue;
    // Rounding the start down and the end up keeps every gap on granularity boundaries: [0x105,
    // 0x10A) with g = 0x10 becomes [0x100, 0x110).
    widened.push_back({range.start & ~(g - 1), round_up(range.end, g)});
  }
  std::ranges::sort(widened, {}, &Widened::start);

  AddressRanges gaps;
  std::uint64_t cursor = round_up(start, g);
  for (const Widened& range : widened) {
    // Ranges past the end, or already covered by the cursor, are skipped, so the cursor never
    // moves backward when reservations overlap or nest.
    if (range.start >= end || range.end <= cursor) continue;
    if (cursor < range.start) {
      gaps.push_back({static_cast<std::uint32_t>(cursor), static_cast<std::uint32_t>(range.start)});
    }
    cursor = range.end;
  }
  // The last gap ends at the unrounded end; with start 0, end 0x1000 and one reservation [0x100,
  // 0x200), the gaps are [0, 0x100) and [0x200, 0x1000).
  if (cursor < end) gaps.push_back({static_cast<std::uint32_t>(cursor), end});
  return gaps;
}

}  // namespace placement

AddressRanges data_regions_for_tile(std::span<const AddressRange> a, std::uint32_t plan_end,
                                    bool interleaved_allowed, std::span<const AddressRange> b) {
  placement::AddressSpace space{.start = tile_sram::kDataSpaceStart, .end = tile_sram::kDataSpaceEnd};
  const AddressRange fixed[] = {{tile_sram::kHeadStart, tile_sram::kHeadEnd},
                                {kExchangeWindowStart, kExchangeWindowEnd},
                                {kPlanAreaStart, plan_end}};
  space.reserve_all(fixed);
  if (!interleaved_allowed) {
    const AddressRange interleaved{kInterleavedStart, kInterleavedEnd};
    space.reserve_all({&interleaved, 1});
  }
  space.reserve_all(a);
  space.reserve_all(b);
  // A granularity of 1 widens nothing, so data gaps follow the reservations byte for byte.
  return std::move(space).free_regions(1);
}

AddressRanges executable_regions_for_tile(std::span<const AddressRange> a, std::uint32_t plan_end,
                                          std::span<const AddressRange> b) {
  placement::AddressSpace space{.start = tile_sram::kExecutableSpaceStart,
                                .end = tile_sram::kExecutableSpaceEnd};
  const AddressRange fixed[] = {{tile_sram::kHeadStart, tile_sram::kHeadEnd},
                                {kExchangeWindowStart, kExchangeWindowEnd},
                                {kInterleavedStart, kInterleavedEnd},
                                {kPlanAreaStart, plan_end}};
  space.reserve_all(fixed);
  space.reserve_all(a);
  space.reserve_all(b);

  constexpr std::uint64_t kElement = tile_sram::kCodeElementBytes;
  AddressRanges windows;
  for (const AddressRange& gap : std::move(space).free_regions(tile_sram::kCodeElementBytes)) {
    // Only whole elements become windows, and each window stops kCodeWindowTail bytes short of its
    // element's end; a gap of 2.5 elements yields two windows and drops the remainder.
    for (std::uint64_t p = gap.start; p + kElement <= gap.end; p += kElement) {
      windows.push_back({static_cast<std::uint32_t>(p),
                         static_cast<std::uint32_t>(p + kElement - tile_sram::kCodeWindowTail)});
    }
  }
  // The first-element window is added only when neither caller list overlaps that element; the
  // fixed reservations are not consulted here.
  if (!touches_first_element(a) && !touches_first_element(b)) {
    windows.push_back(tile_sram::kFirstElementCodeWindow);
  }
  // Sorting is needed because the first-element window is appended after the gap windows.
  std::ranges::sort(windows);
  return windows;
}

}  // namespace ipu_runtime

/*
 * Tests the address space helpers: free_regions widens each reserved range outward to the
 * granularity and returns the gaps between start and end, and the per-tile helpers derive data
 * regions and executable windows from caller ranges and a plan end. Cases cover overlapping, empty
 * and reversed ranges, ranges outside the space, ends near 2^32, and a granularity that is not a
 * power of two, which must end the process with exit code 101.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ipu_runtime/packager/address_space.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using placement::AddressSpace;
using R = AddressRange;

// The windows of every free element from `first` (inclusive) to 0x80000.
AddressRanges element_windows(std::uint32_t first) {
  AddressRanges out;
  // Elements are 0x4000 bytes long, and each window stops 0x40 short of its element's end, leaving
  // the last 64 bytes out.
  for (std::uint32_t p = first; p < 0x80000; p += 0x4000) out.push_back({p, p + 0x3fc0});
  return out;
}

AddressRanges with_first_window(AddressRanges windows) {
  // The first window starts partway into the element that ends at 0x50000 and, like the rest,
  // stops 64 bytes before that end.
  windows.insert(windows.begin(), R{0x4c018, 0x4ffc0});
  return windows;
}

TEST(AddressSpace, FreeRegionsWidenReservedRangesAndSkipThoseOutsideTheSpace) {
  struct Case {
    const char* name;
    AddressRanges reserved;
    std::uint32_t start, end, granularity;
    AddressRanges gaps;
  };
  // Example: at granularity 0x4000 the reservation 0x4010..0x4020 widens to 0x4000..0x8000; a
  // start of 0x4c018 rounds up to 0x50000 while an end of 0x51000 is kept, leaving one gap
  // 0x50000..0x51000.
  const std::vector<Case> cases = {
      {"exact at granularity 1",
       {{0x20, 0x30}, {0x10, 0x18}},
       0,
       0x40,
       1,
       {{0, 0x10}, {0x18, 0x20}, {0x30, 0x40}}},
      {"overlapping and nested",
       {{0x10, 0x30}, {0x18, 0x20}, {0x28, 0x38}},
       0,
       0x40,
       1,
       {{0, 0x10}, {0x38, 0x40}}},
      {"widened outward", {{0x4010, 0x4020}}, 0, 0x10000, 0x4000, {{0, 0x4000}, {0x8000, 0x10000}}},
      {"start rounds up, end does not", {}, 0x4c018, 0x51000, 0x4000, {{0x50000, 0x51000}}},
      {"range above the end ignored", {{0x90000, 0x98000}}, 0, 0x80000, 1, {{0, 0x80000}}},
      {"range below the cursor ignored", {{0x0, 0x100}}, 0x200, 0x300, 1, {{0x200, 0x300}}},
      {"nothing free", {{0, 0x100}}, 0, 0x100, 1, {}},
      {"empty range reserves nothing", {{0x80, 0x80}, {0x90, 0x10}}, 0, 0x100, 1, {{0, 0x100}}},
      // An end within g - 1 of 2^32 widens past every address instead of
      // wrapping to zero or shrinking below the range.
      {"end near 2^32 at 0x4000",
       {{0xfffff000, 0xffffffff}},
       0xffff0000,
       0xffffffff,
       0x4000,
       {{0xffff0000, 0xffffc000}}},
      {"end 2^32-1 at granularity 1",
       {{0xfffffff0, 0xffffffff}},
       0xffffff00,
       0xffffffff,
       1,
       {{0xffffff00, 0xfffffff0}}},
      {"cursor start saturates", {}, 0xffffe001, 0xffffffff, 0x4000, {}},
  };
  for (const Case& c : cases) {
    AddressSpace space{.start = c.start, .end = c.end};
    space.reserve_all(c.reserved);
    EXPECT_EQ(std::move(space).free_regions(c.granularity), c.gaps) << c.name;
  }
}

TEST(AddressSpace, ReserveAllDropsEmptyRangesInOrder) {
  AddressSpace space;
  const AddressRanges ranges = {{5, 9}, {3, 3}, {1, 2}, {7, 6}};
  space.reserve_all(ranges);
  // The empty {3, 3} and reversed {7, 6} ranges are dropped, and the rest stay in insertion order,
  // unsorted.
  EXPECT_EQ(space.reserved, (AddressRanges{{5, 9}, {1, 2}}));
}

TEST(AddressSpaceDeathTest, GranularityThatIsNotAPowerOfTwoStopsTheRun) {
  const auto free_with_granularity_3 = [] { (void)AddressSpace{.start = 0, .end = 0x100}.free_regions(3); };
  EXPECT_EXIT(free_with_granularity_3(), testing::ExitedWithCode(101), "not a power of two");
}

TEST(DataRegions, ReserveHeadStagingPlanAreaAndOptionallyInterleaved) {
  struct Case {
    const char* name;
    AddressRanges a;
    std::uint32_t plan_end;
    bool interleaved;
    AddressRanges b;
    AddressRanges regions;
  };
  // In every case 0x4c018..0x50000 stays and 0x50000..0x58000 is removed; a plan end above 0x58000
  // raises the next region's start to it, and one below is ignored. Unless interleaved,
  // 0x80000..0x88000 is also removed, and the second caller list cuts the end back from 0xe7bb0.
  const std::vector<Case> cases = {
      {"plan end at the plan start",
       {},
       0x58000,
       false,
       {},
       {{0x4c018, 0x50000}, {0x58000, 0x80000}, {0x88000, 0xe7bb0}}},
      {"plan end below the plan start",
       {},
       0x40000,
       false,
       {},
       {{0x4c018, 0x50000}, {0x58000, 0x80000}, {0x88000, 0xe7bb0}}},
      {"plan end inside an element",
       {},
       0x5a010,
       false,
       {},
       {{0x4c018, 0x50000}, {0x5a010, 0x80000}, {0x88000, 0xe7bb0}}},
      {"interleaved allowed", {}, 0x5a010, true, {}, {{0x4c018, 0x50000}, {0x5a010, 0xe7bb0}}},
      {"caller ranges removed exactly",
       {{0x61000, 0x61010}},
       0x58000,
       true,
       {{0xe0000, 0xf0000}},
       {{0x4c018, 0x50000}, {0x58000, 0x61000}, {0x61010, 0xe0000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_regions_for_tile(c.a, c.plan_end, c.interleaved, c.b), c.regions) << c.name;
  }
}

TEST(ExecutableRegions, WholeFreeElementsLeavingTheirLast64BytesFree) {
  struct Case {
    const char* name;
    AddressRanges a;
    std::uint32_t plan_end;
    AddressRanges b;
    AddressRanges windows;
  };
  // Unlike data regions, a plan end inside an element drops that element's whole window, and any
  // range touching the first element through either list drops its window; a range starting at
  // 0x50000 touches neither.
  const std::vector<Case> cases = {
      {"no caller ranges", {}, 0x58000, {}, with_first_window(element_windows(0x58000))},
      {"empty plan area", {}, 0x50000, {}, with_first_window(element_windows(0x58000))},
      {"plan end inside an element removes it", {}, 0x5a010, {}, with_first_window(element_windows(0x5c000))},
      {"range in the first element removes its window",
       {{0x4fff0, 0x4fff8}},
       0x58000,
       {},
       element_windows(0x58000)},
      {"first element touched through b", {}, 0x58000, {{0x4c000, 0x4c001}}, element_windows(0x58000)},
      {"range just above the first element",
       {{0x50000, 0x50010}},
       0x58000,
       {},
       with_first_window(element_windows(0x58000))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(executable_regions_for_tile(c.a, c.plan_end, c.b), c.windows) << c.name;
  }
}

TEST(ExecutableRegions, ACallerRangeRemovesItsWholeElementFromCodeButOnlyItsBytesFromData) {
  const AddressRanges a = {{0x61000, 0x61010}};
  AddressRanges expected = with_first_window(element_windows(0x58000));
  // 0x61000..0x61010 lies in the element starting at 0x60000, so that whole window goes, while the
  // data regions lose only those 16 bytes.
  std::erase(expected, R{0x60000, 0x63fc0});
  EXPECT_EQ(executable_regions_for_tile(a, 0x58000, {}), expected);

  const AddressRanges data = data_regions_for_tile(a, 0x58000, false, {});
  EXPECT_EQ(data[1], (R{0x58000, 0x61000}));
  EXPECT_EQ(data[2], (R{0x61010, 0x80000}));
}

TEST(ExecutableRegions, NeverReachIntoTheInterleavedElementOrPastItsSpace) {
  // Caller ranges cover everything from 0x70000 to 0xe0000 and the top page of the space.
  const AddressRanges a = {{0x70000, 0xe0000}, {0xfffff000, 0xffffffff}};
  for (const R& window : executable_regions_for_tile(a, 0x58000, {})) {
    EXPECT_LE(window.end, 0x70000u);
  }
  // Given in the second caller list, the same ranges must still leave data regions below 0xe7bb0
  // and clear of the interleaved element.
  for (const R& region : data_regions_for_tile({}, 0x58000, false, a)) {
    EXPECT_LE(region.end, 0xe7bb0u);
    EXPECT_FALSE(region.overlaps({0x80000, 0x88000}));
  }
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Checks which memory elements ipu21_effective_memory_elements reports for a range. A range gets
 * every element it touches, in address order. The whole window from 0x4c000 to 0xe8000 gives 26
 * contiguous elements. Empty, out-of-window or wrapping ranges get no answer.
 */
#include "ipu_package/memory_elements.hpp"

#include <gtest/gtest.h>

namespace ipu_package {
namespace {

TEST(MemoryElements, RangesTouchTheirElementsInAddressOrder) {
  struct Case {
    std::uint32_t address;
    std::uint32_t size;
    std::vector<MemoryElement> elements;
  };
  // Each element is written as base, index, end. For example, 0x4fffc plus 8 ends at 0x50004, so
  // it reaches into element 1, while 0x50000 plus 0x4000 exactly fills element 1.
  const Case cases[] = {
      {0x4c000, 1, {{0x4c000, 0, 0x50000}}},
      {0x4fffc, 8, {{0x4c000, 0, 0x50000}, {0x50000, 1, 0x54000}}},
      {0x7fff0, 0x20, {{0x7c000, 12, 0x80000}, {0x80000, 13, 0x88000}}},
      {0xe7ff8, 8, {{0xe0000, 25, 0xe8000}}},
      {0x50000, 0x4000, {{0x50000, 1, 0x54000}}},
      {0x87fff, 2, {{0x80000, 13, 0x88000}, {0x88000, 14, 0x90000}}},
  };
  for (const auto& c : cases) {
    auto elements = ipu21_effective_memory_elements(c.address, c.size);
    ASSERT_TRUE(elements.has_value()) << std::hex << c.address;
    EXPECT_EQ(*elements, c.elements) << std::hex << c.address;
  }
}

TEST(MemoryElements, WholeWindowListsAllTwentySixElements) {
  auto elements = ipu21_effective_memory_elements(0x4c000, 0x9c000);
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 26u);
  for (std::uint32_t i = 0; i < 26; ++i) {
    EXPECT_EQ((*elements)[i].index, i);
    if (i > 0) {
      EXPECT_EQ((*elements)[i].base, (*elements)[i - 1].end);
    }
  }
  EXPECT_EQ(elements->back().end, 0xe8000u);
}

TEST(MemoryElements, RangesOutsideTheWindowHaveNoAnswer) {
  // 0xe7ff8 plus 9 ends one byte past 0xe8000. 0xfffffff0 plus 0x20 and 0xffffffff plus 1 wrap
  // past 32 bits. A size of 0 gets no answer even inside the window.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0xe7ff8, 9},       {0x4bffc, 8}, {0x4c000, 0}, {0x60000, 0},
      {0xfffffff0, 0x20}, {0xe8000, 1}, {0, 0x4c001}, {0xffffffff, 1},
  };
  for (auto [address, size] : cases) {
    EXPECT_FALSE(ipu21_effective_memory_elements(address, size).has_value())
        << std::hex << address << " " << size;
  }
}

}  // namespace
}  // namespace ipu_package

/*
 * Tests the block element orders. block_coordinates maps an element index to a row and column, and
 * for_each_in_block_order walks the same elements directly. The helpers build both sequences so
 * the tests can compare them, check that every order covers each element exactly once, and pin
 * down how a 16-bit element count wraps. They also check which shapes fall back from the direct
 * walk to the coordinate path.
 */
#include "ipu_runtime/blocked_data/block_order.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

namespace ipu_runtime::blocked_data {
namespace {

std::vector<BlockCoordinate> coordinates(BlockOrder order, std::uint16_t rows, std::uint16_t columns) {
  std::vector<BlockCoordinate> out;
  // The count is the 16-bit value block_element_count returns, so a wrapped count lists only that
  // many leading elements.
  const std::uint32_t count = block_element_count(rows, columns);
  for (std::uint32_t i = 0; i < count; ++i) {
    out.push_back(block_coordinates(order, rows, columns, static_cast<std::uint16_t>(i)));
  }
  return out;
}

std::vector<BlockCoordinate> walked(BlockOrder order, std::uint16_t rows, std::uint16_t columns) {
  std::vector<BlockCoordinate> out;
  // Records each coordinate the walk visits, in visit order.
  for_each_in_block_order(order, rows, columns, [&](std::uint16_t r, std::uint16_t c) {
    out.push_back({r, c});
  });
  return out;
}

TEST(BlockOrder, Interleave) {
  std::vector<std::uint16_t> columns;
  // Positions 0 to 15 map to column pairs that alternate between the low and high halves of 16, as
  // the expected list shows.
  for (std::uint16_t p = 0; p < 16; ++p) columns.push_back(interleave16(p));
  EXPECT_EQ(columns, (std::vector<std::uint16_t>{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15}));
}

TEST(BlockOrder, Order4WalksSixteenRowTilesDownTheColumnsWithTheInterleave) {
  // In a 32 by 16 block, indices 0 to 15 run down the rows of column 0, the next 16 down column 1,
  // and the next 16 down column 8 by the interleave. Index 256 starts the second 16-row tile at
  // row 16.
  const auto at = coordinates(4, 32, 16);
  for (std::uint16_t i = 0; i < 16; ++i) {
    EXPECT_EQ(at[i], (BlockCoordinate{i, 0}));
    EXPECT_EQ(at[16 + i], (BlockCoordinate{i, 1}));
    EXPECT_EQ(at[32 + i], (BlockCoordinate{i, 8}));
  }
  EXPECT_EQ(at[256], (BlockCoordinate{16, 0}));
}

TEST(BlockOrder, Order7InterleavesEachRowStrip) {
  std::vector<std::uint16_t> columns;
  // One row of 32 columns: each 16-column strip is interleaved on its own, the second one offset
  // by 16.
  for (const auto& at : coordinates(7, 1, 32)) columns.push_back(at.column);
  EXPECT_EQ(columns,
            (std::vector<std::uint16_t>{0,  1,  8,  9,  2,  3,  10, 11, 4,  5,  12, 13, 6,  7,  14, 15,
                                        16, 17, 24, 25, 18, 19, 26, 27, 20, 21, 28, 29, 22, 23, 30, 31}));
}

TEST(BlockOrder, Order1WritesSixteenColumnStripsRowAfterRow) {
  // Two rows by 32 columns: 16 columns of row 0, then the same 16 columns of row 1, then the next
  // strip for both rows.
  const auto at = coordinates(1, 2, 32);
  for (std::uint16_t c = 0; c < 16; ++c) {
    EXPECT_EQ(at[c], (BlockCoordinate{0, c}));
    EXPECT_EQ(at[16 + c], (BlockCoordinate{1, c}));
    EXPECT_EQ(at[32 + c], (BlockCoordinate{0, static_cast<std::uint16_t>(16 + c)}));
    EXPECT_EQ(at[48 + c], (BlockCoordinate{1, static_cast<std::uint16_t>(16 + c)}));
  }
}

// Every order is a bijection onto the block for the shapes it accepts, and
// the direct walk of the serialisers gives the same sequence.
TEST(BlockOrder, WalkMatchesCoordinatesAndCoversTheBlock) {
  const std::vector<std::tuple<BlockOrder, std::uint16_t, std::uint16_t>> shapes{
      {0, 3, 16},   {0, 5, 8},   {1, 2, 32},  {1, 7, 48}, {2, 4, 64}, {3, 24, 32}, {4, 32, 16},
      {4, 128, 64}, {5, 64, 32}, {5, 32, 48}, {6, 3, 32}, {7, 1, 16}, {7, 9, 64},  {4, 16, 4080}};
  for (const auto& [order, rows, columns] : shapes) {
    SCOPED_TRACE(testing::Message() << "order " << int{order} << " " << rows << "x" << columns);
    ASSERT_TRUE(block_walk_is_direct(order, rows, columns));
    const auto expected = coordinates(order, rows, columns);
    EXPECT_EQ(walked(order, rows, columns), expected);
    // All coordinates in range and as many distinct pairs as elements means no element is visited
    // twice.
    std::set<std::pair<int, int>> seen;
    for (const auto& at : expected) {
      EXPECT_LT(at.row, rows);
      EXPECT_LT(at.column, columns);
      seen.insert({at.row, at.column});
    }
    EXPECT_EQ(seen.size(), expected.size());
  }
}

TEST(BlockOrder, ElementCountWrapsInSixteenBits) {
  // 255 x 257 = 65535 still fits, but 256 x 256 = 65536 wraps to 0, so that walk is empty and not
  // direct.
  EXPECT_EQ(block_element_count(255, 257), 65535);
  EXPECT_EQ(block_element_count(256, 256), 0);
  EXPECT_EQ(block_element_count(512, 144), 8192);  // 73728 mod 65536
  EXPECT_FALSE(block_walk_is_direct(4, 256, 256));
  EXPECT_TRUE(walked(4, 256, 256).empty());
  // A wrapped count still walks its first elements in order.
  EXPECT_EQ(walked(4, 512, 144), coordinates(4, 512, 144));
}

TEST(BlockOrder, ShapesOffTheirOrderTakeTheCoordinatePath) {
  EXPECT_FALSE(block_walk_is_direct(4, 8, 16));   // fewer rows than a tile
  EXPECT_FALSE(block_walk_is_direct(3, 12, 16));  // rows not a multiple of 8
  EXPECT_FALSE(block_walk_is_direct(1, 4, 24));   // columns not a multiple of 16
  EXPECT_FALSE(block_walk_is_direct(8, 16, 16));  // no such order
  // A shape outside its order's direct walk still goes through the coordinate function and matches
  // it.
  EXPECT_EQ(walked(1, 4, 24), coordinates(1, 4, 24));
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

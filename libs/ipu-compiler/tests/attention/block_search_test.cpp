#include "ipu_compiler/attention/block_search.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace ipu_compiler::attention {
namespace {

TEST(BalancedPartition, SpreadsTheRemainderOverTheFirstParts) {
  struct Case {
    std::uint16_t total, parts, index;
    PartitionRange expected;
  };
  const std::vector<Case> cases = {
      {27, 3, 0, {0, 9}},    {27, 3, 2, {18, 9}},    {10, 3, 0, {0, 4}},
      {10, 3, 1, {4, 3}},    {10, 3, 2, {7, 3}},     {729, 8, 0, {0, 92}},
      {729, 8, 1, {92, 91}}, {729, 8, 7, {638, 91}}, {2, 4, 3, {2, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(balanced_partition(c.total, c.parts, c.index), c.expected)
        << c.total << "/" << c.parts << "[" << c.index << "]";
  }
}

TEST(BalancedPartitionDeathTest, ZeroPartsStopsTheRun) {
  EXPECT_DEATH(balanced_partition(10, 0, 0), "at least one part");
}

TEST(QueryBlockSearch, PrefersFewerWorkerRowsThenAnEvenSplit) {
  // 27 rows over 16 heads on 64 tiles: the smallest block is 7 (four blocks);
  // 9 rows (three even blocks) ties on worker rows and wins on evenness.
  EXPECT_EQ(search_query_block_rows(27, 16, 64), std::optional<std::uint16_t>(9));
  // SigLIP: 729 rows, 16 heads, 1472 tiles: 81 blocks of 9 rows.
  EXPECT_EQ(search_query_block_rows(729, 16, 1472), std::optional<std::uint16_t>(9));
  // With room for 6 rows per block, one row per worker wins outright.
  EXPECT_EQ(search_query_block_rows(12, 1, 64), std::optional<std::uint16_t>(6));
  // An uneven split is taken when no even one has as few worker rows.
  EXPECT_EQ(search_query_block_rows(13, 1, 2), std::optional<std::uint16_t>(7));
}

TEST(QueryBlockSearch, NeedsOneTilePerBatchHead) {
  EXPECT_EQ(search_query_block_rows(1, 16, 16), std::optional<std::uint16_t>(1));
  EXPECT_EQ(search_query_block_rows(1, 17, 16), std::nullopt);
  EXPECT_EQ(search_query_block_rows(100, 65536, 65535), std::nullopt);
}

TEST(KeyBlockCost, CountsPaddedRowsBlocksAndWaves) {
  // 92 rows pad to 96; eight blocks, one pair per wave: 96*8 + 16*(8+8).
  EXPECT_EQ(key_block_schedule_cost(729, 92, 80), (KeyBlockCost{1024, 8, 92}));
  // 16-row blocks of D = 64 fit eight pairs per wave: 2 blocks in 1 wave.
  EXPECT_EQ(key_block_schedule_cost(32, 16, 64), (KeyBlockCost{32 + 16 * 3, 2, 16}));
}

TEST(KeyBlockCostDeathTest, RejectsUnusableBlocks) {
  EXPECT_DEATH(key_block_schedule_cost(10, 0, 64), "non-zero block size");
  EXPECT_DEATH(key_block_schedule_cost(10, 4, 0), "non-zero padded block");
  EXPECT_DEATH(key_block_schedule_cost(10, 200, 64), "fits the exchange window");
}

TEST(KeyBlockChoice, TakesTheCheapestSizeAndTheSmallestOnTies) {
  struct Case {
    std::uint16_t sequence, maximum, padded_dimension, expected;
  };
  const std::vector<Case> cases = {
      {729, 96, 80, 92},                    // eight blocks of 92/91 rows beat 96-row blocks
      {729, 128, 64, 122},                  // six blocks, wider head window
      {27, 27, 64, 27},                     // one block
      {197, 96, 80, 66},   {10, 1, 64, 1},  // the limit bounds the choice
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_key_block_rows(c.sequence, c.maximum, c.padded_dimension), c.expected)
        << c.sequence << " rows, limit " << c.maximum;
  }
}

TEST(KeyBlockChoiceDeathTest, NoCandidateStopsTheRun) {
  EXPECT_DEATH(select_key_block_rows(10, 0, 64), "maximum key rows is non-zero");
}

TEST(KeyBlockLimit, LargestPaddedBlockWithinOneTransfer) {
  EXPECT_EQ(maximum_key_block_rows(4096, 64), std::optional<std::uint16_t>(128));
  EXPECT_EQ(maximum_key_block_rows(729, 80), std::optional<std::uint16_t>(96));
  EXPECT_EQ(maximum_key_block_rows(20, 64), std::optional<std::uint16_t>(20));
  // 16 rows of 512 columns = 16384 bytes still fit; 528 columns do not.
  EXPECT_EQ(maximum_key_block_rows(4096, 512), std::optional<std::uint16_t>(16));
  EXPECT_EQ(maximum_key_block_rows(4096, 528), std::nullopt);
}

}  // namespace
}  // namespace ipu_compiler::attention

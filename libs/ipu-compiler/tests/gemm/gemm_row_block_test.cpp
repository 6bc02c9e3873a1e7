#include "ipu_compiler/gemm/gemm_row_block.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ipu_compiler/core/gemm_data_type.hpp"

namespace ipu_compiler {
namespace {

TEST(GemmDataType, CodeletNamesCoverEveryVariant) {
  struct Case {
    GemmDataType type;
    bool init;
    bool small;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {GemmDataType::F16, true, true, "gemm_f16_init_small_rows"},
      {GemmDataType::F16, true, false, "gemm_f16_init_large_rows"},
      {GemmDataType::F16, false, true, "gemm_f16_accumulate_small_rows"},
      {GemmDataType::F16, false, false, "gemm_f16_accumulate_large_rows"},
      {GemmDataType::F16F8Weights, true, true, "gemm_f16_f8w_init_small_rows"},
      {GemmDataType::F16F8Weights, true, false, "gemm_f16_f8w_init_large_rows"},
      {GemmDataType::F16F8Weights, false, true, "gemm_f16_f8w_accumulate_small_rows"},
      {GemmDataType::F16F8Weights, false, false, "gemm_f16_f8w_accumulate_large_rows"},
      {GemmDataType::F8F143, true, true, "gemm_f8_init_small_rows"},
      {GemmDataType::F8F143, true, false, "gemm_f8_init_large_rows"},
      {GemmDataType::F8F143, false, true, "gemm_f8_accumulate_small_rows"},
      {GemmDataType::F8F143, false, false, "gemm_f8_accumulate_large_rows"},
      {GemmDataType::F32, true, true, "gemm_f32_init_small_rows"},
      {GemmDataType::F32, true, false, "gemm_f32_init_large_rows"},
      {GemmDataType::F32, false, true, "gemm_f32_accumulate_small_rows"},
      {GemmDataType::F32, false, false, "gemm_f32_accumulate_large_rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_operation(c.type, c.init, c.small), c.name);
    EXPECT_TRUE(c.name.starts_with(gemm_codelet_stem(c.type)));
  }
}

TEST(GemmDataType, SizesAndBlockRules) {
  EXPECT_EQ(static_cast<int>(GemmDataType::F32), 3);
  EXPECT_EQ(gemm_data_type_name(GemmDataType::F16F8Weights), "F16F8Weights");
  EXPECT_EQ(gemm_right_element_bytes(GemmDataType::F16F8Weights), 1u);
  EXPECT_EQ(gemm_left_element_bytes(GemmDataType::F16F8Weights), 2u);
  EXPECT_EQ(gemm_left_element_bytes(GemmDataType::F8F143), 1u);
  EXPECT_EQ(gemm_accumulator_element_bytes(GemmDataType::F8F143), 2u);
  EXPECT_EQ(gemm_accumulator_element_bytes(GemmDataType::F32), 4u);
  EXPECT_EQ(gemm_inner_block_multiple(GemmDataType::F8F143), 32u);
  EXPECT_EQ(gemm_inner_block_multiple(GemmDataType::F32), 8u);
  EXPECT_TRUE(gemm_supports_column_block(GemmDataType::F16, 128));
  EXPECT_FALSE(gemm_supports_column_block(GemmDataType::F16, 16));
  EXPECT_FALSE(gemm_supports_column_block(GemmDataType::F32, 32));
  EXPECT_TRUE(gemm_supports_column_block(GemmDataType::F32, 64));
}

TEST(GemmRowBlock, SiglipShapeCandidatesAndChoice) {
  const auto candidates = gemm_row_block_candidates_for(729, 64, 1152, 64, 1472, GemmDataType::F16);
  const std::vector<std::uint16_t> head = {13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                           23, 24, 25, 26, 27, 29, 30, 31, 32, 34};
  ASSERT_GE(candidates.size(), head.size());
  EXPECT_EQ(std::vector<std::uint16_t>(candidates.begin(), candidates.begin() + head.size()), head);
  // The transfer bound (16592 / 128 = 129) is below the accumulator bound (256).
  EXPECT_LE(candidates.back(), 129);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    EXPECT_LT(candidates[i - 1], candidates[i]);
    EXPECT_NE((729 + candidates[i - 1] - 1) / candidates[i - 1], (729 + candidates[i] - 1) / candidates[i]);
  }

  const auto cost13 = gemm_row_block_cost_components(729, 13, 18, 1152, 64, 1472);
  ASSERT_TRUE(cost13.has_value());
  EXPECT_EQ(*cost13, (GemmRowBlockCost{24, 1, 446}));
  // 14 and 15 tie on cost and waves and lose on idle slots.
  for (std::uint16_t r : {14, 15}) {
    const auto cost = gemm_row_block_cost_components(729, r, 18, 1152, 64, 1472);
    ASSERT_TRUE(cost.has_value());
    EXPECT_EQ(cost->cost, 24u);
    EXPECT_EQ(cost->waves, 1u);
    EXPECT_GT(cost->idle, 446u);
  }
  EXPECT_EQ(gemm_row_block_cost(729, 13, 1152, 1152, 64, 1472), cost13);
  EXPECT_EQ(choose_gemm_row_block_with_inner_jobs(729, 64, 1152, 64, 1472, GemmDataType::F16, 18, 65535),
            std::optional<std::uint16_t>(13));
  EXPECT_EQ(choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, GemmDataType::F16),
            std::optional<std::uint16_t>(13));
}

TEST(GemmRowBlock, UnusableShapesGiveNoChoice) {
  EXPECT_TRUE(gemm_row_block_candidates_for(11, 64, 1152, 64, 1472, GemmDataType::F16).empty());
  EXPECT_FALSE(choose_gemm_row_block_for(11, 64, 1152, 64, 1472, GemmDataType::F16));
  EXPECT_TRUE(gemm_row_block_candidates_for(729, 64, 1152, 64, 0, GemmDataType::F16).empty());
  EXPECT_TRUE(gemm_row_block_candidates_for(729, 64, 1100, 64, 1472, GemmDataType::F16).empty());
  EXPECT_TRUE(gemm_row_block_candidates_for(729, 0, 1152, 64, 1472, GemmDataType::F16).empty());
  EXPECT_FALSE(gemm_row_block_cost_components(729, 13, 0, 1152, 0, 1472));
  // An inner dimension that is no multiple of the inner block, or a zero
  // inner block, gives no result although candidates exist.
  EXPECT_FALSE(choose_gemm_row_block_for_shape(729, 1150, 64, 1152, 64, 1472, GemmDataType::F16));
  EXPECT_FALSE(choose_gemm_row_block_for_shape(729, 1152, 0, 1152, 64, 1472, GemmDataType::F16));
  // max_rows below the smallest candidate.
  EXPECT_FALSE(
      choose_gemm_row_block_for_shape_max_rows(729, 1152, 64, 1152, 64, 1472, GemmDataType::F16, 12));
  EXPECT_EQ(choose_gemm_row_block_for_shape_max_rows(729, 1152, 64, 1152, 64, 1472, GemmDataType::F16, 13),
            std::optional<std::uint16_t>(13));
}

TEST(GemmRowBlock, BoundsFollowElementSizes) {
  // F16 with 64-column output blocks: accumulator bound 256, and with 16-column
  // inner blocks the transfer bound 518 does not bite.
  auto f16 = gemm_row_block_candidates_for(4096, 16, 64, 64, 1472, GemmDataType::F16);
  ASSERT_FALSE(f16.empty());
  EXPECT_LE(f16.back(), 256);
  EXPECT_GT(f16.back(), 128);
  // F32 doubles the accumulator and A element: bound 128.
  auto f32 = gemm_row_block_candidates_for(4096, 16, 64, 64, 1472, GemmDataType::F32);
  ASSERT_FALSE(f32.empty());
  EXPECT_LE(f32.back(), 128);
  EXPECT_GT(f32.back(), 64);
  // F8 halves the A element: the transfer bound of a 256-column inner block
  // is 64 rows instead of 32.
  auto f8 = gemm_row_block_candidates_for(4096, 256, 64, 64, 1472, GemmDataType::F8F143);
  auto f16_wide = gemm_row_block_candidates_for(4096, 256, 64, 64, 1472, GemmDataType::F16);
  ASSERT_FALSE(f8.empty());
  ASSERT_FALSE(f16_wide.empty());
  EXPECT_LE(f8.back(), 64);
  EXPECT_GT(f8.back(), 32);
  EXPECT_LE(f16_wide.back(), 32);
}

TEST(GemmRowBlock, WavesAndIdleBreakCostTies) {
  // 48 rows, one column block, one tile: candidates 12 (4 blocks), 16 (3),
  // 24 (2), 48 (1); without inner work every candidate costs 48 with waves
  // equal to the block count, so the single-block 48 wins on waves.
  EXPECT_EQ(gemm_row_block_candidates_for(48, 64, 64, 64, 1, GemmDataType::F16),
            (std::vector<std::uint16_t>{12, 16, 24, 48}));
  EXPECT_EQ(choose_gemm_row_block_for(48, 64, 64, 64, 1, GemmDataType::F16),
            std::optional<std::uint16_t>(48));
  // With many tiles everything is one wave: cost = rows per block, 12 wins.
  EXPECT_EQ(choose_gemm_row_block_for(48, 64, 64, 64, 1472, GemmDataType::F16),
            std::optional<std::uint16_t>(12));
}

}  // namespace
}  // namespace ipu_compiler

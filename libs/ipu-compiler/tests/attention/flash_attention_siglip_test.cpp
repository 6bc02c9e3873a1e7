// Plans of several shapes, up to the vision tower's, through the passes that
// read a finished schedule.
#include <gtest/gtest.h>

#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/allocation_validation.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"

namespace ipu_compiler::attention {
namespace {

// 729 rows, 16 heads of dimension 72 (hidden 1152) on the 1472 tiles of a
// C600, data above the interleaved element.
FlashAttentionConfig siglip_config() {
  FlashAttentionConfig config = test::config_of(1, 729, 16, 72, 1472);
  config.query_rows = 0;
  return config;
}

TEST(FlashAttentionSiglip, PlansAndValidates) {
  const FlashAttentionPlan plan = plan_flash_attention(siglip_config());
  // 81 query blocks of 9 rows per head; 8 key blocks of 92/91 rows (96
  // columns, 15360 bytes) streamed one K/V pair per wave.
  EXPECT_EQ(plan.query_block_rows, 9);
  EXPECT_EQ(plan.tasks.size(), 16u * 81);
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  EXPECT_EQ(plan.key_block_rows, 92);
  EXPECT_EQ(plan.key_block_columns, 96);
  ASSERT_EQ(plan.key_value_blocks.size(), 16u * 8);
  EXPECT_EQ(plan.key_value_blocks[0].bytes, 15360u);
  EXPECT_EQ(plan.schedule.phases.size(), 2u * 8 + 1);

  EXPECT_NO_THROW(validate_allocations(plan.schedule));
}

TEST(FlashAttentionValidation, PlansOfVariousShapesHaveConsistentAllocations) {
  struct Case {
    const char* name;
    FlashAttentionConfig config;
  };
  FlashAttentionConfig spread = test::config_of(2, 12, 2, 64, 8);  // blocks over all tiles
  spread.sequence_length = 40;
  spread.query_block_rows = 12;
  spread.key_block_rows = 16;
  FlashAttentionConfig uneven = test::config_of(1, 13, 2, 256, 4);  // two waves
  uneven.sequence_length = 40;
  uneven.query_block_rows = 7;
  uneven.key_block_rows = 16;
  FlashAttentionConfig crowded = test::config_of(1, 27, 2, 64, 6);  // blocks dealt to tasks
  crowded.sequence_length = 80;
  crowded.key_block_rows = 16;
  const std::vector<Case> cases = {
      {"27 rows, 16 heads", test::config_of(1, 27, 16, 64, 64)},
      {"odd output sizes", test::config_of(1, 7, 1, 6, 8)},
      {"spread", spread},
      {"uneven", uneven},
      {"crowded", crowded},
  };
  for (const Case& c : cases) {
    const FlashAttentionPlan plan = plan_flash_attention(c.config);
    EXPECT_NO_THROW(validate_allocations(plan.schedule)) << c.name;
  }
}

}  // namespace
}  // namespace ipu_compiler::attention

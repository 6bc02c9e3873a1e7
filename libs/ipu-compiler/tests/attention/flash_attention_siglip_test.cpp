// Plans of several shapes, up to the vision tower's, through the passes that
// read a finished schedule: allocation validation and tile-program lowering.
#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler::attention {
namespace {

// 729 rows, 16 heads of dimension 72 (hidden 1152) on the 1472 tiles of a
// C600, data above the interleaved element.
FlashAttentionConfig siglip_config() {
  FlashAttentionConfig config = test::config_of(1, 729, 16, 72, 1472);
  config.query_rows = 0;
  return config;
}

std::vector<const LoweredComputeCommand*> compute_steps(const LoweredTileProgram& program,
                                                        std::size_t phase) {
  std::vector<const LoweredComputeCommand*> out;
  for (const LoweredTileStep& step : program.steps) {
    const auto* compute = std::get_if<LoweredComputeCommand>(&step);
    if (compute != nullptr && compute->phase == phase) out.push_back(compute);
  }
  return out;
}

TEST(FlashAttentionSiglip, PlansValidatesAndLowers) {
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
  const std::vector<LoweredTileProgram> programs =
      lower_tile_programs_for_codegen(plan.schedule, ipu_exchange::Topology::c600());
  ASSERT_EQ(programs.size(), 1472u);

  // Tile 1 runs task 1 (head 0, rows 9..18). In wave 0 it reads head 0's
  // block 0 from the exchange window (stored on tile 0); in wave 1 its own
  // block 1 in place.
  const AttentionTaskPlacement& task = plan.tasks[1];
  const std::vector<const LoweredComputeCommand*> wave0 = compute_steps(programs[1], 1);
  ASSERT_EQ(wave0.size(), 4u);
  EXPECT_EQ(wave0[0]->input_addresses[0], task.query_address);
  EXPECT_EQ(wave0[0]->input_addresses[1], 0x50000u);
  EXPECT_EQ(wave0[0]->output_address, 0x80000u);
  EXPECT_EQ(wave0[2]->input_addresses[1], 0x50000u + 15360);
  EXPECT_EQ(wave0[3]->output_address, task.accumulator_address);
  const AttentionKeyValuePlacement& own = plan.key_value_blocks[1];
  ASSERT_EQ(own.tile, 1);
  const std::vector<const LoweredComputeCommand*> wave1 = compute_steps(programs[1], 3);
  ASSERT_EQ(wave1.size(), 4u);
  EXPECT_EQ(wave1[0]->input_addresses[1], own.key_address);
  EXPECT_EQ(wave1[2]->input_addresses[1], own.value_address);
  const std::vector<const LoweredComputeCommand*> last = compute_steps(programs[1], 16);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]->output_address, task.output_address);
  // Tiles beyond the tasks and blocks run nothing.
  EXPECT_TRUE(compute_steps(programs[1471], 1).empty());
}

TEST(FlashAttentionValidation, PlansOfVariousShapesValidateAndLower) {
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
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  for (const Case& c : cases) {
    const FlashAttentionPlan plan = plan_flash_attention(c.config);
    EXPECT_NO_THROW(validate_allocations(plan.schedule)) << c.name;
    EXPECT_NO_THROW(lower_tile_programs_for_codegen(plan.schedule, topology)) << c.name;
  }
}

}  // namespace
}  // namespace ipu_compiler::attention

// Planned GEMMs lower to tile programs, and the lowered commands read and
// write where the plan put the operands.
#include <gtest/gtest.h>

#include "gemm_test_support.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;

std::vector<const LoweredComputeCommand*> computes(const LoweredTileProgram& program,
                                                   std::string_view kernel_prefix) {
  std::vector<const LoweredComputeCommand*> out;
  for (const auto& step : program.steps) {
    const auto* compute = std::get_if<LoweredComputeCommand>(&step);
    if (compute != nullptr && compute->command->key->kernel.starts_with(kernel_prefix)) {
      out.push_back(compute);
    }
  }
  return out;
}

TEST(GemmLowering, SiglipGemmValidatesAndLowersOnTheFullCard) {
  const auto plan = plan_blocked_gemm(config(729, 1152, 1152, 64, 64, 13, 1472));
  ASSERT_NO_THROW(validate_allocations(plan.schedule));
  const auto programs = lower_tile_programs_for_codegen(plan.schedule, ipu_exchange::Topology::c600());
  ASSERT_EQ(programs.size(), 1472u);

  // Tile 0 runs job 0 (13 rows): every product reads its operands from the
  // exchange slots of its sub-wave and accumulates at 0x80000.
  const auto products = computes(programs[0], "gemm_f16_");
  ASSERT_EQ(products.size(), 18u);
  for (std::size_t i = 0; i < products.size(); ++i) {
    const std::uint32_t slot = 0x50000 + (i % 3) * 9856;
    EXPECT_EQ(products[i]->input_addresses[0], slot);
    EXPECT_EQ(products[i]->input_addresses[1], slot + 1664);
    EXPECT_EQ(products[i]->output_address, 0x80000u);
  }
  // Tile 1 stores job 0: the received chunk goes into output block 0's home.
  const auto stores = computes(programs[1], "copy_u64");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->input_addresses[0], 0x50000u);
  EXPECT_EQ(stores[0]->output_address, plan.output_blocks[0].address);
  // Tiles without a job only hold and send operands.
  EXPECT_TRUE(computes(programs[1400], "gemm_").empty());
}

TEST(GemmLowering, OtherTypesAndShapesValidateAndLower) {
  const std::vector<BlockedGemmConfig> requests = {
      // MLP-sized products of the vision tower, FP8 weights, native FP8.
      config(729, 1152, 4352, 64, 64, 13, 1472),
      config(729, 1152, 4352, 64, 64, 13, 1472, GemmDataType::F16F8Weights),
      config(729, 1152, 1152, 64, 64, 13, 1472, GemmDataType::F8F143),
      // Several waves with a partial last one, two-chunk stores, one tile, FP32.
      config(24, 288, 192, 64, 96, 12, 4),
      config(100, 32, 256, 128, 16, 100, 3),
      config(24, 32, 64, 32, 16, 12, 1),
      config(48, 64, 64, 64, 16, 24, 2, GemmDataType::F32),
  };
  for (const auto& request : requests) {
    const auto plan = plan_blocked_gemm(request);
    EXPECT_NO_THROW(validate_allocations(plan.schedule));
    EXPECT_NO_THROW(lower_tile_programs_for_codegen(plan.schedule, ipu_exchange::Topology::c600()))
        << request.rows << "x" << request.inner_dimension << "x" << request.columns;
  }
}

TEST(GemmLowering, SingleTileStoresReadTheAccumulatorInPlace) {
  // Two 128-column row blocks of 100 rows: each job's output is stored in two
  // chunks (64 and 36 rows of 256 bytes), both copied on tile 0 itself.
  const auto plan = plan_blocked_gemm(config(200, 32, 128, 128, 16, 100, 1));
  ASSERT_NO_THROW(validate_allocations(plan.schedule));
  const auto programs = lower_tile_programs_for_codegen(plan.schedule, ipu_exchange::Topology::c600());
  ASSERT_EQ(programs.size(), 1u);
  const auto stores = computes(programs[0], "copy_u64");
  ASSERT_EQ(stores.size(), 4u);
  for (std::size_t s = 0; s < stores.size(); ++s) {
    const std::uint32_t offset = s % 2 == 0 ? 0 : 64 * 256;
    EXPECT_EQ(stores[s]->input_addresses[0], 0x80000u + offset);
    EXPECT_EQ(stores[s]->output_address, plan.output_blocks[s / 2].address + offset);
  }
  // The products read the operands' homes directly.
  const auto products = computes(programs[0], "gemm_f16_");
  ASSERT_EQ(products.size(), 4u);
  EXPECT_EQ(products[0]->input_addresses[0], plan.left_blocks[0].address);
  EXPECT_EQ(products[0]->input_addresses[1], plan.right_blocks[0].address);
}

}  // namespace
}  // namespace ipu_compiler

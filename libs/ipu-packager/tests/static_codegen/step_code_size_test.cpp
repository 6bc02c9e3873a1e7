/*
 * Tests step_code_size, which totals the bytes of code each lowered step kind needs, and can let
 * exchange-compute runs stand in for the steps they cover. The first two fields are exchange and
 * compute bytes: in the first test 12 + 8 + 12 = 32 and 32 + 16 = 48.
 */
#include "ipu_runtime/static_codegen/step_code_size.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::active_exchange;
using test::compute_step;
using test::exchange_step;
using test::idle_exchange;
using test::idle_marker;

TEST(StepCodeSize, CountsEachStepKind) {
  const std::vector<ipu_compiler::LoweredTileStep> steps = {
      active_exchange(0),    // 12: entry, barrier, plan call
      idle_exchange(1),      // 8: entry, plan call
      exchange_step(2, {}),  // 12: an empty plan needs the barrier
      compute_step(3, "k", {0x60000, 0x61000}, 0x62000, {5, 0x100000}),  // 8 + 2 × 4 + (1 + 3) × 4
      idle_marker(4),                                                    // nothing
      compute_step(5, "k", {0x60000}, 0x62000, {0xFFFFF}),               // 8 + 4 + 4
  };
  const StepCodeSize expected{32, 48, 2, 3, 0, 0};
  EXPECT_EQ(step_code_size(steps, {}), expected);
}

TEST(StepCodeSize, RunsStandForTheStepsTheyCover) {
  const std::vector<ipu_compiler::LoweredTileStep> steps = {
      idle_exchange(0),
      active_exchange(1),
      compute_step(2, "k", {0x60000, 0x61000}, 0x62000),
      active_exchange(3),
      compute_step(4, "k", {0x60000, 0x61000}, 0x62000),
      compute_step(5, "k", {0x60000, 0x61000}, 0x62000),
  };
  // With the run, the 8 and 16 bytes left over are exactly idle exchange 0 and compute step 5, so
  // the run stands for steps 1 through 4 and its own code is counted separately as 28.
  const std::vector<ExchangeComputeRun> runs{{{0x58001, 0x58101}, 1, 2, 0x58200}};
  EXPECT_EQ(step_code_size(steps, runs), (StepCodeSize{8, 16, 1, 0, 28, 2}));
  EXPECT_EQ(step_code_size(steps, {}), (StepCodeSize{32, 48, 3, 0, 0, 0}));
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

/*
 * Tests the two FP8 scale setters on small planned GEMMs. The expanded-weight setter writes each
 * weight block's scale into the second argument of every expansion command that reads that block,
 * and into metadata when profiling is on. The native setter adds the input scale to each block's
 * weight scale in the GEMM commands. Commands are found by kernel-name prefix across compute
 * phases and matched to blocks through the block's tensor id. The refusal cases pin the exact
 * error text for count mismatches, repeated block tensors, bad phase ranges, blocks with no
 * matching command and commands without a scale argument.
 */
#include "ipu_compiler/gemm/fp8_scales.hpp"

#include <gtest/gtest.h>

#include "gemm_test_support.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;
using test_support::error_text_of_kind;

// Two row blocks and two inner blocks over one column block: every weight
// block is read by two commands (one per row block).
BlockedGemmPlan plan_of(GemmDataType type, bool profile) {
  // 24 rows / 12 give 2 row blocks, inner 64 / 32 gives 2 inner blocks and 32 columns / 32 give 1
  // column block, on 2 tiles: 2 weight blocks, each read by 2 commands.
  auto request = config(24, 64, 32, 32, 32, 12, 2, type);
  request.profile_metadata = profile;
  return plan_blocked_gemm(request);
}

// Walks phases in order, skips exchange phases and keeps each compute command whose kernel name
// starts with the prefix; the returned pointers are the schedule's own command objects.
std::vector<KernelCommandPtr> commands_named(const Schedule& schedule, std::string_view prefix) {
  std::vector<KernelCommandPtr> out;
  for (const auto& phase : schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const auto& command : phase.compute().commands) {
      if (command->key->kernel.starts_with(prefix)) out.push_back(command);
    }
  }
  return out;
}

TEST(Fp8Scales, ExpandedScalesReachEveryExpansionOfTheirBlock) {
  auto plan = plan_of(GemmDataType::F16F8Weights, true);
  // The copy holds the same command pointers, so the loop over it below passes only if the setter
  // puts new commands into plan.schedule instead of editing the shared ones.
  const Schedule untouched = plan.schedule;  // shares every command
  const std::vector<std::int8_t> scales = {-3, 5};
  set_f8_weight_block_scales_in_phases(plan.schedule, 0, plan.schedule.phases.size(), plan.right_blocks,
                                       scales);
  const auto expansions = commands_named(plan.schedule, "expand_f8_f143_to_f16");
  // Two weight blocks, each expanded once per row block.
  ASSERT_EQ(expansions.size(), 4u);
  for (const auto& command : expansions) {
    // An expansion's first input is the weight block it expands, which tells which of the two
    // scales it should carry.
    const bool first = command->inputs[0] == plan.right_blocks[0].tensor;
    // The scale -3 is expected as 253, its 8-bit two's complement (256 - 3), while 5 stays 5; the
    // metadata keeps the signed decimal text.
    EXPECT_EQ(command->arguments[1], first ? 253u : 5u);
    EXPECT_EQ(command->metadata.at("f143_scale"), first ? "-3" : "5");
  }
  // The other holder keeps the placeholder scale.
  for (const auto& command : commands_named(untouched, "expand_f8_f143_to_f16")) {
    EXPECT_EQ(command->arguments[1], 0u);
    EXPECT_FALSE(command->metadata.contains("f143_scale"));
  }
  // Without metadata only the argument changes.
  auto bare = plan_of(GemmDataType::F16F8Weights, false);
  set_f8_weight_block_scales_in_phases(bare.schedule, 0, bare.schedule.phases.size(), bare.right_blocks,
                                       scales);
  for (const auto& command : commands_named(bare.schedule, "expand_f8_f143_to_f16")) {
    EXPECT_TRUE(command->metadata.empty());
  }
}

TEST(Fp8Scales, NativeScalesCombineWithTheInputScale) {
  auto plan = plan_of(GemmDataType::F8F143, true);
  set_native_f8_weight_block_scales_in_phases(plan.schedule, 0, plan.schedule.phases.size(), -20,
                                              plan.right_blocks, std::vector<std::int8_t>{-12, 31 + 20});
  const auto products = commands_named(plan.schedule, "gemm_f8_");
  ASSERT_EQ(products.size(), 4u);
  for (const auto& command : products) {
    // In a product the weight block is the second input, not the first as in an expansion.
    const bool first = command->inputs[1] == plan.right_blocks[0].tensor;
    EXPECT_EQ(command->arguments[0], first ? 0x20u : 31u);
    EXPECT_EQ(command->metadata.at("f143_input_scale"), "-20");
    EXPECT_EQ(command->metadata.at("f143_weight_scale"), first ? "-12" : "51");
  }
  // -13 plus -20 is -33, one below the accepted -32, so the call must throw a Graph-kind error.
  EXPECT_EQ(error_text_of_kind(CompileError::Kind::Graph,
                               [&] {
                                 set_native_f8_weight_block_scales_in_phases(
                                     plan.schedule, 0, plan.schedule.phases.size(), -20, plan.right_blocks,
                                     std::vector<std::int8_t>{-13, 0});
                               }),
            "invalid graph: native FP8 product scale -33 is outside the hardware range");
}

TEST(Fp8Scales, Refusals) {
  auto expanded = plan_of(GemmDataType::F16F8Weights, false);
  auto native = plan_of(GemmDataType::F8F143, false);
  const std::size_t phases = expanded.schedule.phases.size();
  const std::vector<std::int8_t> two = {1, 2};
  const std::vector<std::int8_t> one = {1};
  // Two placements of one tensor with two scales, so the counts match and only the uniqueness rule
  // can fail.
  const std::vector<BlockPlacement> twice = {expanded.right_blocks[0], expanded.right_blocks[0]};
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] {
         set_f8_weight_block_scales_in_phases(expanded.schedule, 0, phases, expanded.right_blocks, one);
       },
       "FP8 weight block and scale counts differ"},
      {[&] {
         set_native_f8_weight_block_scales_in_phases(native.schedule, 0, phases, 0, native.right_blocks, one);
       },
       "native FP8 weight block and scale counts differ"},
      {[&] { set_f8_weight_block_scales_in_phases(expanded.schedule, 0, phases, twice, two); },
       "FP8 weight block tensors are not unique"},
      {[&] { set_f8_weight_block_scales_in_phases(expanded.schedule, 3, 2, expanded.right_blocks, two); },
       "FP8 scale patch phase range is outside the schedule"},
      {[&] {
         // End one past the last phase is refused.
         set_native_f8_weight_block_scales_in_phases(native.schedule, 0, phases + 1, 0, native.right_blocks,
                                                     two);
       },
       "native FP8 scale patch phase range is outside the schedule"},
      // An empty range, or one of exchange phases only, updates nothing.
      {[&] { set_f8_weight_block_scales_in_phases(expanded.schedule, 2, 2, expanded.right_blocks, two); },
       "some FP8 weight blocks have no expansion command"},
      {[&] { set_f8_weight_block_scales_in_phases(expanded.schedule, 0, 1, expanded.right_blocks, two); },
       "some FP8 weight blocks have no expansion command"},
      // The native setter ignores expansion commands, and the reverse.
      {[&] {
         set_native_f8_weight_block_scales_in_phases(expanded.schedule, 0, phases, 0, expanded.right_blocks,
                                                     two);
       },
       "some native FP8 weight blocks have no GEMM command"},
      {[&] { set_f8_weight_block_scales_in_phases(native.schedule, 0, phases, native.right_blocks, two); },
       "some FP8 weight blocks have no expansion command"},
  };
  // Each case must throw a Graph-kind error whose text is the common prefix followed by the case
  // message.
  for (const auto& c : cases)
    EXPECT_EQ(error_text_of_kind(CompileError::Kind::Graph, c.action), "invalid graph: " + c.message);
  // Nothing to update and an empty range: success.
  EXPECT_NO_THROW(set_f8_weight_block_scales_in_phases(expanded.schedule, 2, 2, {}, {}));

  // Commands whose scale argument is missing.
  Schedule bare;
  // A hand-built one-tile schedule with a single compute phase, built without the planner so its
  // commands can lack arguments.
  bare.tile_count = 1;
  auto key = make_specialization_key(SpecializationKey{.kernel = "expand_f8_f143_to_f16"});
  auto native_key = make_specialization_key(SpecializationKey{.kernel = "gemm_f8_init_small_rows"});
  // The expansion command carries one argument, so the scale slot at index 1 is absent; the native
  // command carries none, so index 0 is absent.
  bare.phases.emplace_back(Phase::Compute{
      .commands = {
          make_kernel_command(KernelCommand{.inputs = {TensorId(7)}, .arguments = {64}, .key = key}),
          make_kernel_command(KernelCommand{.inputs = {TensorId(1), TensorId(7)}, .key = native_key})}});
  // Tensor 7 is the expansion's first input and the native command's second, so each setter finds
  // a command for the block and gets as far as the argument check.
  const std::vector<BlockPlacement> block = {BlockPlacement{.tensor = TensorId(7)}};
  EXPECT_EQ(error_text_of_kind(CompileError::Kind::Graph,
                               [&] { set_f8_weight_block_scales_in_phases(bare, 0, 1, block, one); }),
            "invalid graph: FP8 expansion command has no scale argument");
  EXPECT_EQ(
      error_text_of_kind(CompileError::Kind::Graph,
                         [&] { set_native_f8_weight_block_scales_in_phases(bare, 0, 1, 0, block, one); }),
      "invalid graph: native FP8 GEMM command has no scale argument");
}

}  // namespace
}  // namespace ipu_compiler

/*
 * Tests the attention kernel variant: the smallest and largest query and key block sizes taken
 * from a flash-attention plan. The variant is formatted as a kernel-name suffix, appended to the
 * sized attention kernels of a schedule and merged across plans. Helpers build schedules of
 * alternating empty exchange and compute phases whose commands differ only in kernel name, so
 * renamings can be read back with names_of. The consolidation tests show variants grouped while
 * their query sizes and their key sizes each fit in two values. The merged plans' commands then
 * take the group's suffix, with their size words reclassed.
 */
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_common/log.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::KernelCommand;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_compiler::attention::FlashAttentionPlan;

// The field order is smaller query rows, larger query rows, smaller key rows, larger key rows, as
// the suffix q25_64_k128_128 and the plan tests show.
constexpr AttentionKernelVariant kQ25{25, 64, 128, 128};
constexpr AttentionKernelVariant kQ64{64, 64, 128, 128};
constexpr AttentionKernelVariant kQ30{30, 64, 128, 128};

// Every command shares the same inputs, arguments, family and output, so a test can check that
// renaming keeps these fields.
ipu_compiler::KernelCommandPtr command_named(std::string kernel, std::uint16_t tile = 0) {
  KernelCommand command;
  command.inputs = {ipu_compiler::TensorId{7}};
  command.arguments = {3};
  command.key = ipu_compiler::make_specialization_key({.kernel = std::move(kernel), .family = "attention"});
  command.output = ipu_compiler::TensorId{8};
  command.tile = tile;
  return ipu_compiler::make_kernel_command(std::move(command));
}

// Each inner list becomes an exchange phase followed by a compute phase, so compute phases sit at
// the odd indices 1, 3 and so on.
Schedule schedule_of(const std::vector<std::vector<std::string>>& compute_phases) {
  Schedule schedule;
  for (const auto& names : compute_phases) {
    Phase::Compute compute;
    for (const auto& name : names) compute.commands.push_back(command_named(name));
    schedule.phases.emplace_back(Phase::Exchange{});
    schedule.phases.emplace_back(std::move(compute));
  }
  return schedule;
}

std::vector<std::string> names_of(const Schedule& schedule) {
  std::vector<std::string> names;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const auto& command : compute->commands) names.push_back(command->key->kernel);
    }
  }
  return names;
}

// Only task query rows and key block rows feed the variant; the block row and column fields serve
// the log test. key_block_rows is 120 here while the variant takes 100 and 128 from the blocks.
FlashAttentionPlan plan_with(std::vector<std::uint16_t> query_rows, std::vector<std::uint16_t> key_rows) {
  FlashAttentionPlan plan;
  for (const auto rows : query_rows) plan.tasks.push_back({.query_rows = rows});
  for (const auto rows : key_rows) plan.key_value_blocks.push_back({.key_rows = rows});
  plan.query_block_rows = 64;
  plan.key_block_rows = 120;
  plan.key_block_columns = 128;
  return plan;
}

TEST(AttentionKernelVariant, SuffixAndPlanVariant) {
  EXPECT_EQ(kQ25.suffix(), "q25_64_k128_128");
  // Query rows {64, 25, 64} give 25 and 64, and key rows {128, 128, 100} give 100 and 128.
  const auto plan = plan_with({64, 25, 64}, {128, 128, 100});
  EXPECT_EQ(attention_kernel_variant(plan), (AttentionKernelVariant{25, 64, 100, 128}));
  // With no tasks or no key/value blocks there are no sizes to take, so there is no variant.
  EXPECT_EQ(attention_kernel_variant(plan_with({}, {128})), std::nullopt);
  EXPECT_EQ(attention_kernel_variant(plan_with({64}, {})), std::nullopt);
}

TEST(AttentionKernelVariant, LogsThePlansBlocking) {
  ipu_common::log::ScopedCapture capture;
  // Two tasks and one key/value block, so the logged counts are 2 and 1 beside the plan's three
  // block sizes.
  log_attention_blocking("encoder", plan_with({64, 25}, {128}));
  const auto events = capture.find("planned SigLIP attention blocking");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.level, ipu_common::log::Level::Info);
  EXPECT_EQ(event.target, "ipu_runtime::siglip");
  using V = ipu_common::log::FieldValue;
  EXPECT_EQ(*event.field("stage"), V(std::string("encoder")));
  EXPECT_EQ(*event.field("query_block_rows"), V(std::uint64_t{64}));
  EXPECT_EQ(*event.field("key_block_rows"), V(std::uint64_t{120}));
  EXPECT_EQ(*event.field("key_block_columns"), V(std::uint64_t{128}));
  EXPECT_EQ(*event.field("tasks"), V(std::uint64_t{2}));
  EXPECT_EQ(*event.field("key_value_blocks"), V(std::uint64_t{1}));
}

TEST(SpecializeAttentionPhases, SuffixesOnlySizedKernelsFromTheFirstPhaseAndCopiesOnWrite) {
  Schedule schedule = schedule_of(
      {{"attention_qk_init_small_rows"},
       {"attention_qk_init_small_rows", "attention_pv_init_large_rows",
        "attention_softmax_small_query_large_key_f16", "attention_merge_large_query_final_block_f16",
        "attention_f32_to_f16", "attention_f32_to_f16_wide", "attention_pack_query_f16",
        "attention_unpack_head_f16", "gemm_f16_init_small_rows"}});
  // Copying the schedule copies the command pointers, so both schedules start with the same
  // command objects.
  const Schedule before = schedule;  // shares every command
  const auto plan = plan_with({25, 64}, {128});

  // Starting at phase index 2 leaves the first compute phase, at index 1, untouched.
  specialize_attention_phases(schedule.phases, 2, plan);

  // Only sized kernels gain the suffix: f32_to_f16 does, but its _wide form, the pack and unpack
  // kernels and the gemm kernel do not.
  EXPECT_EQ(names_of(schedule),
            (std::vector<std::string>{
                "attention_qk_init_small_rows", "attention_qk_init_small_rows_q25_64_k128_128",
                "attention_pv_init_large_rows_q25_64_k128_128",
                "attention_softmax_small_query_large_key_f16_q25_64_k128_128",
                "attention_merge_large_query_final_block_f16_q25_64_k128_128",
                "attention_f32_to_f16_q25_64_k128_128", "attention_f32_to_f16_wide",
                "attention_pack_query_f16", "attention_unpack_head_f16", "gemm_f16_init_small_rows"}));
  // The schedule copy keeps the old names; the renamed command keeps its other fields.
  EXPECT_EQ(names_of(before)[1], "attention_qk_init_small_rows");
  // Phase 3 is the second compute phase; its first command was renamed, so it is a new object
  // while the copy still holds the original.
  const auto& renamed = *schedule.phases[3].compute().commands[0];
  const auto& original = *before.phases[3].compute().commands[0];
  EXPECT_EQ(renamed.inputs, original.inputs);
  EXPECT_EQ(renamed.arguments, original.arguments);
  EXPECT_EQ(renamed.key->family, "attention");
  EXPECT_EQ(renamed.output, original.output);
  // Unrenamed commands stay shared.
  EXPECT_EQ(schedule.phases[3].compute().commands[6], before.phases[3].compute().commands[6]);
}

TEST(SpecializeAttentionPhases, RenamesEveryPlannedSizedKernel) {
  // A real plan for 89 query rows and two heads gives a schedule whose kernel names come from the
  // planner rather than a hand-made list.
  ipu_compiler::attention::FlashAttentionConfig config;
  config.data_base = 0x88000;
  config.data_limit = 0xE8000;
  config.batch = 1;
  config.query_rows = 89;
  config.sequence_length = 89;
  config.hidden_size = 128;
  config.heads = 2;
  config.tile_count = 16;
  auto plan = ipu_compiler::attention::plan_flash_attention(config);
  const auto suffix = "_" + attention_kernel_variant(plan)->suffix();
  const auto before = names_of(plan.schedule);
  specialize_attention_phases(plan.schedule.phases, 0, plan);
  const auto after = names_of(plan.schedule);
  ASSERT_EQ(before.size(), after.size());
  std::size_t renamed = 0;
  // is_sized_attention_kernel decides each name, and every sized name must gain exactly the plan's
  // suffix while all others keep theirs.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (is_sized_attention_kernel(before[i])) {
      EXPECT_EQ(after[i], before[i] + suffix);
      ++renamed;
    } else {
      EXPECT_EQ(after[i], before[i]);
    }
  }
  EXPECT_GT(renamed, 0u);
}

TEST(ConsolidateAttentionKernelVariants, GroupsAtMostTwoSizesOfEachKind) {
  // Equal variants collapse into one group with a single entry.
  const std::vector<AttentionKernelVariant> equal{kQ25, kQ25};
  EXPECT_EQ(group_attention_kernel_variants(equal),
            (std::vector<std::vector<AttentionKernelVariant>>{{kQ25}}));
  // kQ25 and kQ64 share key sizes and give query sizes {25, 64}; adding kQ30 would make three
  // query sizes, so kQ30 groups with the last variant, whose keys 128 and 256 still make two.
  const std::vector<AttentionKernelVariant> mixed{kQ25, kQ30, kQ64, kQ25, {30, 30, 128, 256}};
  EXPECT_EQ(group_attention_kernel_variants(mixed),
            (std::vector<std::vector<AttentionKernelVariant>>{{kQ25, kQ64}, {kQ30, {30, 30, 128, 256}}}));
  // Merging takes the smallest and largest of each kind over the group: queries 30 and 64, keys
  // 128 and 256.
  EXPECT_EQ(merged_attention_kernel_variant(std::vector{kQ30, AttentionKernelVariant{30, 30, 128, 256}}),
            (AttentionKernelVariant{30, 64, 128, 256}));
}

TEST(ConsolidateAttentionKernelVariants, MergesQ25AndQ64AndReclassesTheSecondPlansKernels) {
  Schedule schedule =
      schedule_of({{"attention_softmax_small_query_large_key_f16_q25_64_k128_128",
                    "attention_qk_init_small_rows_q25_64_k128_128"},
                   {"attention_softmax_small_query_large_key_f16_q64_64_k128_128",
                    "attention_merge_small_query_large_query_f16_q64_64_k128_128",
                    "attention_qk_init_small_rows_q64_64_k128_128", "attention_pack_query_f16",
                    "attention_qk_init_small_rows_q99_99_k128_128", "gemm_small_query_q64_64_k128_128"}});
  const Schedule before = schedule;
  const std::vector<AttentionKernelVariant> variants{kQ25, kQ64};

  // The two variants merge to {25, 64, 128, 128}, which equals kQ25, so one variant is returned.
  EXPECT_EQ(consolidate_attention_kernel_variants(schedule, variants), std::vector{kQ25});
  // Names with the q25 or q64 suffix take the merged suffix; the q99 name matches no variant, and
  // it, the gemm name and the unsuffixed pack kernel keep their names.
  EXPECT_EQ(names_of(schedule),
            (std::vector<std::string>{
                // One key size: the merged smaller key size classes every key word small.
                "attention_softmax_small_query_small_key_f16_q25_64_k128_128",
                "attention_qk_init_small_rows_q25_64_k128_128",
                // 64, the second plan's only query size, is the group's larger one.
                "attention_softmax_large_query_small_key_f16_q25_64_k128_128",
                "attention_merge_large_query_large_query_f16_q25_64_k128_128",
                "attention_qk_init_large_rows_q25_64_k128_128", "attention_pack_query_f16",
                "attention_qk_init_small_rows_q99_99_k128_128", "gemm_small_query_q64_64_k128_128"}));
  // The copy keeps the original names, so renaming did not write through the shared commands.
  EXPECT_EQ(names_of(before)[2], "attention_softmax_small_query_large_key_f16_q64_64_k128_128");
}

TEST(ConsolidateAttentionKernelVariants, KeepsQ25AndQ30Apart) {
  Schedule schedule = schedule_of(
      {{"attention_qk_init_small_rows_q25_64_k128_128"}, {"attention_qk_init_small_rows_q30_64_k128_128"}});
  // Query sizes 25, 30 and 64 would be three values, so the variants stay in separate groups and
  // no name changes.
  const std::vector<AttentionKernelVariant> variants{kQ25, kQ30};
  EXPECT_EQ(consolidate_attention_kernel_variants(schedule, variants), (std::vector{kQ25, kQ30}));
  EXPECT_EQ(names_of(schedule), (std::vector<std::string>{"attention_qk_init_small_rows_q25_64_k128_128",
                                                          "attention_qk_init_small_rows_q30_64_k128_128"}));
}

TEST(ConsolidateAttentionKernelVariants, TakesThePlansVariantsInOrder) {
  Schedule schedule = schedule_of({{"attention_f32_to_f16_q64_64_k128_128"}});
  // The plans give {64, 64, 128, 128} and then {25, 64, 128, 128}; they merge to the second, so
  // the q64_64 name takes the q25_64 suffix, and f32_to_f16 has no size words to reclass.
  const std::vector<FlashAttentionPlan> plans{plan_with({64}, {128}), plan_with({25, 64}, {128})};
  EXPECT_EQ(consolidate_attention_kernel_variants(schedule, plans),
            (std::vector{AttentionKernelVariant{25, 64, 128, 128}}));
  EXPECT_EQ(names_of(schedule), std::vector<std::string>{"attention_f32_to_f16_q25_64_k128_128"});
}

}  // namespace
}  // namespace ipu_runtime::siglip

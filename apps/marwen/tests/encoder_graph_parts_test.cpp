// The pieces of the encoder graph assembly that need no model: GEMM kernel
// renaming, the pooling-head attention dump and the static template regions.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_compiler::KernelCommand;
using ipu_compiler::Phase;
using ipu_compiler::SpecializationKey;

// Builds one compute phase with a kernel command per name, keyed under the blocked-gemm tag by the
// given values. The row specialization reads those values as row, inner and output sizes.
Phase compute_of(std::vector<std::pair<std::string, std::vector<std::uint64_t>>> kernels) {
  Phase::Compute compute;
  for (auto& [name, values] : kernels) {
    KernelCommand command;
    command.key =
        ipu_compiler::make_specialization_key(SpecializationKey{values, name, "blocked-gemm", {}, 0, 0});
    compute.commands.push_back(ipu_compiler::make_kernel_command(std::move(command)));
  }
  return Phase(std::move(compute));
}

// Kernel name of command i in a compute phase.
std::string kernel(const Phase& phase, std::size_t i) { return phase.compute().commands[i]->key->kernel; }

TEST(SpecializeGemmRowOperations, RenamesRowClassGemmsOnlyInTheRange) {
  std::vector<Phase> phases;
  phases.push_back(compute_of({{"gemm_f16_init_small_rows", {64, 64, 64}}}));
  phases.push_back(Phase(Phase::Exchange{}));
  phases.push_back(compute_of({{"gemm_f16_init_small_rows", {64, 64, 64}},
                               {"gemm_f16_accumulate_large_rows", {48, 64, 32}},
                               {"copy_u64", {}},
                               {"gemm_rows", {}},
                               {"add_small_rows", {}}}));
  const auto before = phases;  // shares the commands
  // Only phases in [1, 3) are touched: phase 1 is an exchange with no commands, phase 2 is renamed
  // and phase 0 is not. Because before shares the commands yet keeps its names, renaming puts new
  // commands in place rather than editing the shared ones.
  specialize_gemm_row_operations(phases, 1, 3);
  EXPECT_EQ(kernel(phases[0], 0), "gemm_f16_init_small_rows");
  // A small_rows or large_rows GEMM takes its key's three values: {64, 64, 64} becomes
  // rows_64_inner_64_output_64 and {48, 64, 32} becomes rows_48_inner_64_output_32. Non-GEMM
  // kernels and those without a row class keep their names.
  EXPECT_EQ(kernel(phases[2], 0), "gemm_f16_init_rows_64_inner_64_output_64");
  EXPECT_EQ(kernel(phases[2], 1), "gemm_f16_accumulate_rows_48_inner_64_output_32");
  EXPECT_EQ(kernel(phases[2], 2), "copy_u64");
  EXPECT_EQ(kernel(phases[2], 3), "gemm_rows");
  EXPECT_EQ(kernel(phases[2], 4), "add_small_rows");
  // The copy made before keeps its names.
  EXPECT_EQ(kernel(before[2], 0), "gemm_f16_init_small_rows");
}

TEST(SpecializeGemmRowOperations, KeysWithoutTheBlockShapeStop) {
  // Each missing value stops with its own message: no values, then rows only, then rows and inner
  // without output.
  const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases = {
      {{}, "GEMM row specialization requires its block shape"},
      {{64}, "GEMM specialization requires its inner block shape"},
      {{64, 64}, "GEMM specialization requires its output block shape"}};
  for (const auto& [values, message] : cases) {
    std::vector<Phase> phases;
    phases.push_back(compute_of({{"gemm_f16_init_large_rows", values}}));
    EXPECT_EQ(test::stop_text([&] { specialize_gemm_row_operations(phases, 0, 1); }), message);
  }
}

// One task of batch 0 head 5 on tile 40, placed between two that differ only by head 4 or batch 1,
// plus one key-value block of batch 0 head 5 at key rows 64..128 on tile 41.
ipu_compiler::attention::FlashAttentionPlan head_plan() {
  ipu_compiler::attention::FlashAttentionPlan plan;
  ipu_compiler::attention::AttentionTaskPlacement task;
  task.batch = 0;
  task.head = 5;
  task.query_row_start = 0;
  task.query_rows = 12;
  task.tile = 40;
  task.query_address = 0x90000;
  task.accumulator_address = 0x91000;
  task.scores_address = 0x80000;
  task.weights_address = 0x92000;
  task.output_address = 0x93000;
  auto other = task;
  other.head = 4;
  auto later = task;
  later.batch = 1;
  plan.tasks = {other, task, later};
  ipu_compiler::attention::AttentionKeyValuePlacement kv;
  kv.batch = 0;
  kv.head = 5;
  kv.key_row_start = 64;
  kv.key_rows = 64;
  kv.tile = 41;
  kv.key_address = 0xa0000;
  kv.value_address = 0xa2000;
  kv.bytes = 9216;
  plan.key_value_blocks = {kv};
  return plan;
}

TEST(DumpMapAttentionPlacement, PrintsBatchZeroHeadFiveWhenAsked) {
  std::ostringstream quiet;
  dump_map_attention_placement(head_plan(), test::env(), quiet);
  // Without IPU_SIGLIP_DUMP_MAP_ATTENTION nothing is written.
  EXPECT_EQ(quiet.str(), "");

  std::ostringstream out;
  dump_map_attention_placement(head_plan(), test::env({{"IPU_SIGLIP_DUMP_MAP_ATTENTION", ""}}), out);
  // With the variable present, only the batch 0 head 5 entries print, with rows as
  // start..start+count and addresses in hex.
  EXPECT_EQ(out.str(),
            "map_attention_task batch=0 head=5 rows=0..12 tile=40 query=0x90000 accumulator=0x91000 "
            "scores=0x80000 weights=0x92000 output=0x93000\n"
            "map_attention_kv batch=0 head=5 rows=64..128 tile=41 key=0xa0000 value=0xa2000 bytes=9216\n");

  auto others = head_plan();
  for (auto& t : others.tasks) t.head = 3;
  others.key_value_blocks.clear();
  std::ostringstream none;
  // Every task now has head 3 and there are no key-value blocks, so nothing matches and the output
  // is empty.
  dump_map_attention_placement(others, test::env({{"IPU_SIGLIP_DUMP_MAP_ATTENTION", "0"}}), none);
  EXPECT_EQ(none.str(), "");
}

TEST(StaticTemplateRegions, RegionsOfTwoOrMoreInstancesUnlessSwitchedOff) {
  ipu_compiler::Schedule schedule;
  schedule.tile_count = 1;
  for (int i = 0; i < 6; ++i)
    schedule.phases.push_back(i % 2 == 0 ? Phase(Phase::Exchange{}) : compute_of({}));
  std::vector<RepeatedRegionEntry> entries;
  // Layer 0 gets two instances, [0, 2) and [2, 4); layer 1, marked with finite checks, keeps a
  // single instance at [4, 6).
  entries.push_back({false, {}, ipu_compiler::RepeatedRegion("siglip_encoder_layer_0", schedule, 0, 2)});
  entries[0].region.push_instance(schedule, 2, 4);
  entries.push_back({true, {}, ipu_compiler::RepeatedRegion("siglip_encoder_layer_1", schedule, 4, 6)});

  // Only a region with at least two instances becomes a static template, so layer 1 is left out.
  const auto regions = static_template_regions(entries, test::env());
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].name, "siglip_encoder_layer_0");
  EXPECT_EQ(regions[0].instances, (std::vector<ipu_compiler::PhaseRange>{{0, 2}, {2, 4}}));
  // IPU_SIGLIP_ENABLE_TEMPLATES set to 0 turns templates off, while 2 keeps the default result.
  EXPECT_TRUE(static_template_regions(entries, test::env({{"IPU_SIGLIP_ENABLE_TEMPLATES", "0"}})).empty());
  EXPECT_EQ(static_template_regions(entries, test::env({{"IPU_SIGLIP_ENABLE_TEMPLATES", "2"}})).size(), 1u);
}

// One two-phase "layer": an exchange moving `bytes` per transfer (none
// without transfers) and a compute phase.
void append_layer_phases(ipu_compiler::Schedule& schedule, std::optional<std::uint32_t> bytes) {
  Phase::Exchange exchange;
  // Adds one transfer of the given bytes from tile 0 to tile 1; a value of 0 still adds a
  // transfer.
  if (bytes) exchange.transfers.push_back({.tensor = {}, .bytes = *bytes, .source = 0, .destination = 1});
  schedule.phases.push_back(Phase(std::move(exchange)));
  schedule.phases.push_back(compute_of({{"layer_norm_affine_f16", {}}}));
}

// An exchange phase that moves nothing lowers to no exchange step, so a
// layer whose exchange moves nothing where the region's first instance moves
// data (or the reverse) cannot share its code body and opens the next region.
TEST(JoinRepeatedRegion, LayersJoinOnlyWhenTheirExchangesMoveInTheSamePhases) {
  ipu_compiler::Schedule schedule;
  schedule.tile_count = 2;
  std::vector<RepeatedRegionEntry> entries;
  const SiglipEncoderPrecision f16{};
  auto f8 = f16;
  f8.mlp_up.kind = ipu_runtime::siglip::SiglipLinearPrecision::Kind::F143Expanded;
  const struct {
    std::optional<std::uint32_t> bytes;
    bool checked;
    SiglipEncoderPrecision precision;
  } layers[] = {
      {std::nullopt, false, f16},  // 0: moves nothing: region 0
      {64, false, f16},            // 1: moves data: region 1
      {128, false, f16},           // 2: moves other data in the same phase: joins region 1
      {0, false, f16},             // 3: only empty transfers: region 2
      {std::nullopt, false, f16},  // 4: joins region 2
      {64, true, f16},             // 5: finite checks: region 3
      {64, true, f8},              // 6: other kinds: region 4
  };
  for (const auto& layer : layers) {
    // Each layer's instance starts at the schedule's size before its phases are appended.
    const std::size_t start = schedule.phases.size();
    append_layer_phases(schedule, layer.bytes);
    // The layer joins the last region only when its exchanges move data in the same phases and its
    // finite-check flag and precision match. Otherwise a new entry, named by its index, is opened.
    join_repeated_region(entries, schedule, layer.checked, layer.precision, start);
  }
  using Ranges = std::vector<ipu_compiler::PhaseRange>;
  // Layer 3's zero-byte transfer counts as moving nothing, so it opens a region, which layer 4
  // joins, after layer 2 moved data. Layers 5 and 6 each open one, for the check flag and for the
  // precision.
  const std::vector<Ranges> expected = {
      {{0, 2}}, {{2, 4}, {4, 6}}, {{6, 8}, {8, 10}}, {{10, 12}}, {{12, 14}}};
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].region.name(), "siglip_encoder_layer_" + std::to_string(i));
    EXPECT_EQ(entries[i].region.instances(), expected[i]) << "entry " << i;
  }
  // Each entry keeps the flag and precision of the layer that opened it.
  EXPECT_TRUE(entries[3].has_finite_checks);
  EXPECT_EQ(entries[4].precision.mlp_up.kind, f8.mlp_up.kind);
}

}  // namespace
}  // namespace marwen

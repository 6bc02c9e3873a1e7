/*
 * Tests appending FP16 finiteness checks to compute phases and placing their result buffers in
 * SRAM. append_finite_checks_at_phase adds one check command per row shard after the phase's
 * existing commands and returns placements whose address is 0. place_finite_check_buffers then
 * gives each placement an address, records a home allocation and points the command's output at a
 * fresh tensor. The placements must come from the schedule that is later placed, and their phase
 * must still be a compute phase at that time. The last test runs the whole path on a
 * patch-embedding schedule down to tile programs.
 */
#include "marwen/finite_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedding_fixture.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "marwen/patch_embedding.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::KernelCommand;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;

// Row shard of 64 columns on the given tile; tensor is the data the check reads.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint64_t tensor) {
  return {.tile = tile,
          .row_start = row_start,
          .rows = rows,
          .columns = 64,
          .tensor = TensorId(tensor),
          .address = 0x90000};
}

// Compute phase holding the given number of default kernel commands, which stand for existing work
// the checks must follow.
Phase compute_with(std::size_t commands) {
  Phase::Compute compute;
  for (std::size_t i = 0; i < commands; ++i) {
    compute.commands.push_back(ipu_compiler::make_kernel_command(KernelCommand{}));
  }
  return compute;
}

// A schedule of `phases` compute phases on 4 tiles with no allocations.
Schedule compute_schedule(std::size_t phases) {
  Schedule schedule;
  schedule.tile_count = 4;
  for (std::size_t i = 0; i < phases; ++i) schedule.phases.push_back(compute_with(0));
  return schedule;
}

// Memory policy with one resident region and the given transient regions, which are where the
// tests expect check buffers to go.
ipu_compiler::MemoryPolicy policy_with_transient(std::vector<ipu_compiler::SramRegion> transient) {
  ipu_compiler::MemoryPolicy policy;
  policy.resident_regions = {{0x58000, 0x80000, true}};
  policy.transient_regions = std::move(transient);
  return policy;
}

TEST(FiniteChecks, AppendsAfterTheCommandsAPhaseHolds) {
  std::vector<Phase> phases{Phase::Exchange{}, compute_with(5)};
  const RowShardPlacement shards[] = {shard(3, 0, 16, 7), shard(4, 16, 16, 8), shard(3, 32, 5, 9)};
  // Placements read as phase, command index, address and tile. The five existing commands keep
  // indices 0 to 4, so the three checks land at 5, 6 and 7, each still with address 0.
  const auto placements = append_finite_checks_at_phase(phases, 1, shards);
  EXPECT_EQ(placements, (std::vector<FiniteCheckPlacement>{{1, 5, 0, 3}, {1, 6, 0, 4}, {1, 7, 0, 3}}));
  const auto& commands = phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 8u);
  // The last check belongs to the third shard: 5 rows from row 32 on tile 3, reading tensor 9.
  const KernelCommand& check = *commands[7];
  EXPECT_EQ(check.inputs, std::vector<TensorId>{TensorId(9)});
  // The argument is the element count, 5 rows times 64 columns = 320.
  EXPECT_EQ(check.arguments, std::vector<std::uint32_t>{5 * 64});
  // The output stays the all-ones placeholder until buffers are placed.
  EXPECT_EQ(check.output, kUnplacedFiniteCheckOutput);
  EXPECT_EQ(check.output.value, ~std::uint64_t{0});
  EXPECT_EQ(check.tile, 3);
  EXPECT_EQ(check.key->kernel, "check_finite_f16");
  EXPECT_EQ(check.key->family, "finite-check");
  // The key values hold rows, then columns.
  EXPECT_EQ(check.key->values, (std::vector<std::uint64_t>{5, 64}));
  EXPECT_FALSE(check.key->abi.has_value());
  EXPECT_EQ(check.key->alignment, 8u);
  EXPECT_EQ(check.key->worker_count, 6);
  EXPECT_EQ(check.metadata, (std::map<std::string, std::string>{
                                {"label", "check FP16 finiteness"}, {"row_start", "32"}, {"rows", "5"}}));
}

TEST(FiniteChecks, RefusesAnExchangePhaseAndIgnoresNoShards) {
  std::vector<Phase> phases{Phase::Exchange{}, compute_with(2)};
  const RowShardPlacement one[] = {shard(0, 0, 16, 1)};
  // Phase 0 is an exchange phase, so appending there stops.
  EXPECT_EQ(test::stop_text([&] { append_finite_checks_at_phase(phases, 0, one); }),
            "finite checks require a compute phase");
  // An empty shard list returns no placements and leaves the phase's two commands untouched.
  EXPECT_TRUE(append_finite_checks_at_phase(phases, 1, {}).empty());
  EXPECT_EQ(phases[1].compute().commands.size(), 2u);
}

TEST(FiniteChecks, BuffersOfOnePhaseAndTileDoNotOverlap) {
  Schedule schedule = compute_schedule(3);
  // Both stages add a check to phase 2 on tile 1, the second stage's after the first.
  std::vector<FiniteCheckStage> stages{
      {"first", append_finite_checks_at_phase(schedule.phases, 2, std::vector{shard(1, 0, 16, 1)})},
      {"second", append_finite_checks_at_phase(schedule.phases, 2, std::vector{shard(1, 0, 16, 1)})}};
  const Schedule before = schedule;  // shares the check commands
  place_finite_check_buffers(schedule, policy_with_transient({{0x88000, 0xE7BB0, false}}), stages);
  const auto a = stages[0].placements[0].address;
  const auto b = stages[1].placements[0].address;
  EXPECT_EQ(a, 0x88000u);  // bottom-up, placed in (phase, stage, shard) order
  // Each buffer takes 24 bytes, so the second starts at 0x88000 + 24 = 0x88018.
  EXPECT_EQ(b, 0x88018u);
  ASSERT_EQ(schedule.allocations.size(), 2u);
  // The record is a 24-byte home allocation on the check's tile, live from its phase with an open
  // end; with no earlier records, fresh ids start at 1.
  EXPECT_EQ(schedule.allocations[0], (AllocationRecord{.kind = ipu_compiler::AllocationKind::home(),
                                                       .tensor = TensorId(1),
                                                       .tile = 1,
                                                       .address = a,
                                                       .bytes = 24,
                                                       .live_from = 2,
                                                       .live_until = ipu_compiler::kOpenEnd}));
  // Each placed command now writes its own fresh tensor: 1 for the first stage, 2 for the second.
  EXPECT_EQ(schedule.phases[2].compute().commands[0]->output, TensorId(1));
  EXPECT_EQ(schedule.phases[2].compute().commands[1]->output, TensorId(2));
  // A copy made before keeps its placeholders: only this schedule's commands change.
  EXPECT_EQ(before.phases[2].compute().commands[0]->output, kUnplacedFiniteCheckOutput);
}

TEST(FiniteChecks, LaterChecksAvoidEarlierBuffersAndLiveData) {
  // Two records on tile 2 at the bottom of the arena. Tensor 10 spans 0x88000 to 0x88100 from
  // phase 3 on; tensor 11 spans 0x88100 to 0x88200 and is live only before phase 1.
  Schedule schedule = compute_schedule(4);
  // Live from phase 3 on at the bottom of the arena; ended before phase 1.
  schedule.allocations.push({.kind = ipu_compiler::AllocationKind::home(),
                             .tensor = TensorId(10),
                             .tile = 2,
                             .address = 0x88000,
                             .bytes = 0x100,
                             .live_from = 3,
                             .live_until = ipu_compiler::kOpenEnd});
  schedule.allocations.push({.kind = ipu_compiler::AllocationKind::home(),
                             .tensor = TensorId(11),
                             .tile = 2,
                             .address = 0x88100,
                             .bytes = 0x100,
                             .live_from = 0,
                             .live_until = 1});
  // The later stage is listed first, but placement follows phase order, so the phase 1 check is
  // placed first.
  std::vector<FiniteCheckStage> stages{
      {"late", append_finite_checks_at_phase(schedule.phases, 3, std::vector{shard(2, 0, 8, 1)})},
      {"early", append_finite_checks_at_phase(schedule.phases, 1, std::vector{shard(2, 0, 8, 1)})}};
  place_finite_check_buffers(schedule, policy_with_transient({{0x88000, 0xE7BB0, false}}), stages);
  // Phase 1 first: the record live from 3 on is in its way, the ended one not.
  EXPECT_EQ(stages[1].placements[0].address, 0x88100u);
  // Phase 3: past the live record and the buffer placed for phase 1.
  EXPECT_EQ(stages[0].placements[0].address, 0x88118u);
  // Ids continue past 11 in placement order: 12 for the phase 1 check, 13 for the phase 3 check.
  EXPECT_EQ(schedule.allocations[2].tensor, TensorId(12));  // fresh ids above the store's largest
  EXPECT_EQ(schedule.allocations[2].live_from, 1u);
  EXPECT_EQ(schedule.allocations[3].tensor, TensorId(13));
  ipu_compiler::validate_allocations(schedule);
}

TEST(FiniteChecks, PlacementErrors) {
  Schedule schedule = compute_schedule(2);
  std::vector<FiniteCheckStage> none;
  try {
    // A policy without transient regions stops as a memory error even when there is nothing to
    // place.
    place_finite_check_buffers(schedule, policy_with_transient({}), none);
    FAIL() << "no stop";
  } catch (const ipu_compiler::CompileError& error) {
    EXPECT_EQ(error.kind(), ipu_compiler::CompileError::Kind::Memory);
    EXPECT_EQ(error.message(), "finite checks need SRAM");
  }
  // With an arena and no stages, no allocation records are added.
  place_finite_check_buffers(schedule, policy_with_transient({{0x88000, 0x88100, false}}), none);
  EXPECT_TRUE(schedule.allocations.empty());

  std::vector<FiniteCheckStage> two{
      {"a",
       append_finite_checks_at_phase(schedule.phases, 1, std::vector{shard(0, 0, 8, 1), shard(0, 8, 8, 2)})}};
  try {
    // The arena is 0x20 = 32 bytes and each 8-row shard needs 24, so the first buffer fits and the
    // second finds no room.
    place_finite_check_buffers(schedule, policy_with_transient({{0x88000, 0x88020, false}}), two);
    FAIL() << "no stop";
  } catch (const ipu_compiler::CompileError& error) {
    EXPECT_EQ(error.message(), "no arena can hold a 24-byte SRAM allocation");
  }

  Schedule changed = compute_schedule(2);
  std::vector<FiniteCheckStage> stage{
      {"a", append_finite_checks_at_phase(changed.phases, 1, std::vector{shard(0, 0, 8, 1)})}};
  // The phase becomes an exchange phase after its checks were appended, so placement finds the
  // wrong kind and reports it as unreachable.
  changed.phases[1] = Phase::Exchange{};
  EXPECT_EQ(test::stop_text([&] {
              place_finite_check_buffers(changed, policy_with_transient({{0x88000, 0xE7BB0, false}}), stage);
            }),
            "internal error: entered unreachable code: finite-check phase changed kind");
}

TEST(FiniteChecks, ChecksAfterThePatchEmbeddingLowerWithTheirBuffers) {
  const auto config = ipu_models::testing::tiny_config();
  const RunSizes sizes = test::sizes_of(config, 2);
  PatchEmbeddingPlan embedding = plan_patch_embedding(
      test::embedding_weights(config), test::pixel_reference(config), sizes, default_row_block(sizes));
  Schedule& schedule = embedding.plan.schedule;
  // The checks go into the embedding's final phase, which has to be a compute phase.
  const std::size_t last = schedule.phases.size() - 1;
  ASSERT_TRUE(schedule.phases[last].is_compute());
  std::vector<FiniteCheckStage> stages{
      {"patch_embedding", append_finite_checks_at_phase(schedule.phases, last, embedding.output_shards)}};
  const auto policy = ipu_compiler::MemoryPolicy::ipu21(
      0x58000, 0xE7BB0,
      {ipu_compiler::Ipu21SramElement::OrdinaryHigh, ipu_compiler::Ipu21SramElement::OrdinaryLow},
      {ipu_compiler::Ipu21SramElement::OrdinaryLow, ipu_compiler::Ipu21SramElement::OrdinaryHigh});
  // Number of records before placement, so the new records can be found after them.
  const std::size_t records = schedule.allocations.size();
  place_finite_check_buffers(schedule, policy, stages);
  ASSERT_EQ(stages[0].placements.size(), embedding.output_shards.size());
  // One new record per output shard, appended in shard order.
  ASSERT_EQ(schedule.allocations.size(), records + embedding.output_shards.size());
  for (std::size_t i = 0; i < embedding.output_shards.size(); ++i) {
    const auto& placement = stages[0].placements[i];
    const AllocationRecord& record = schedule.allocations[records + i];
    EXPECT_EQ(placement.tile, embedding.output_shards[i].tile);
    EXPECT_EQ(record.tile, placement.tile);
    EXPECT_EQ(record.address, placement.address);
    EXPECT_EQ(record.live_from, last);
    EXPECT_TRUE(record.has_open_end());
    // The first transient region, ordinary-low [0x58000, 0x80000), top-down.
    EXPECT_GE(placement.address, 0x58000u);
    EXPECT_LE(placement.address + 24, 0x80000u);
    // Addresses are 8-byte aligned, matching the check kernel's key alignment of 8.
    EXPECT_EQ(placement.address % 8, 0u);
    EXPECT_EQ(schedule.phases[last].compute().commands[placement.command]->output, record.tensor);
  }
  // The placed schedule must still validate and lower for codegen on the C600 topology.
  ipu_compiler::validate_allocations(schedule);
  const auto programs =
      ipu_compiler::lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600());
  EXPECT_EQ(programs.size(), 1472u);
}

}  // namespace
}  // namespace marwen

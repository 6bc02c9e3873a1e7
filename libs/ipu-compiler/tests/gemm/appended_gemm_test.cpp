// The GEMM appended under a memory policy: relocation into the parent's free
// regions, the extra rotation when a tile is full, and the record and replay
// of rotations through the policy's placement session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "appended_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::card_policy;
using gemm_test::config;
using gemm_test::empty_schedule;
using gemm_test::push_home;
using gemm_test::rotation_between;
using gemm_test::splice;
using test_support::error_text;
using test_support::expect_graph_error;
using test_support::expect_memory_error;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The end is exclusive. The sum is widened to 64 bits so a range ending near 2^32 cannot wrap
// around and pass.
bool inside(std::uint32_t address, std::uint32_t bytes, std::uint32_t start, std::uint32_t end) {
  return address >= start && std::uint64_t{address} + bytes <= end;
}

// Rebuilds the placement key from the config's fields in the order ResidentPlacementKey takes
// them, to compare with the keys stored in decisions.
ResidentPlacementKey key_of(const BlockedGemmConfig& c) {
  return ResidentPlacementKey{c.rows,
                              c.inner_dimension,
                              c.columns,
                              c.block_dimension,
                              c.inner_block_dimension,
                              c.row_block_dimension,
                              c.tile_count,
                              c.data_base,
                              c.data_limit,
                              c.data_type};
}

TEST(AppendedGemm, MovesWeightsToResidentAndOperandsToTransientRegionsAroundTheParent) {
  Schedule parent = empty_schedule(8, 2);
  // Each tile gets resident data at 0xE0000..0xE7BB0, a freed range at 0x7F000..0x80000 and a
  // still-live range at 0x7E000..0x7F000.
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    push_home(parent, tile, 0xE0000, 0x7BB0);        // resident data at the top
    push_home(parent, tile, 0x7F000, 0x1000, 1, 2);  // ended before the parent's end: free again
    push_home(parent, tile, 0x7E000, 0x1000, 1);     // live on
  }
  const BlockedGemmConfig request = config(24, 32, 64, 32, 16, 12, 8);
  BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, card_policy());
  // Each right block is 16 × 32 F16 elements, 1024 bytes, and must sit between 0x88000 and the
  // parent's resident data at 0xE0000.
  for (const BlockPlacement& block : plan.right_blocks) {
    EXPECT_TRUE(inside(block.address, 16 * 32 * 2, 0x88000, 0xE0000)) << block.address;
  }
  // A and C blocks go top-down into the low element, reusing the ended range.
  bool reused = false;
  for (const auto* blocks : {&plan.left_blocks, &plan.output_blocks}) {
    for (const BlockPlacement& block : *blocks) {
      const std::uint32_t bytes = block.rows * block.columns * 2;
      // Allowed: the freed 0x7F000..0x80000, or from 0x58000 up to the still-live home at 0x7E000.
      EXPECT_TRUE(inside(block.address, bytes, 0x7F000, 0x80000) ||
                  inside(block.address, bytes, 0x58000, 0x7E000))
          << block.address;
      // At least one block must land in the freed range to show it was reused.
      reused = reused || block.address >= 0x7F000;
    }
  }
  EXPECT_TRUE(reused);
  // The output's store aliases moved with their blocks.
  for (const AllocationRecord& record : plan.schedule.allocations) {
    if (!record.kind.is_home_alias()) continue;
    for (const BlockPlacement& block : plan.output_blocks) {
      if (block.tensor != record.kind.source()) continue;
      EXPECT_EQ(record.tile, block.tile);
      // block.rows × 64 is the byte size of a 32-column F16 output block.
      EXPECT_TRUE(inside(record.address, record.bytes, block.address, block.address + block.rows * 64));
    }
  }
  // The splice must leave the parent free of allocation conflicts.
  splice(parent, plan);
  EXPECT_NO_THROW(validate_allocations(parent));
}

// Weight blocks are resident, live from phase 0: a range the parent freed
// before its end is no place for them, even in a one-window policy whose
// resident and transient regions coincide.
TEST(AppendedGemm, KeepsResidentWeightsOffRangesTheParentUsedEarlier) {
  Schedule parent = empty_schedule(8, 2);
  // Every parent home at 0xE0000 ends at phase 2, yet the weights must still avoid it.
  for (std::uint16_t tile = 0; tile < 8; ++tile) push_home(parent, tile, 0xE0000, 0x7BB0, 0, 2);
  const BlockedGemmConfig request = config(24, 32, 64, 32, 16, 12, 8);
  BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, request, MemoryPolicy::contiguous(0x88000, 0xE7BB0));
  for (const BlockPlacement& block : plan.right_blocks) {
    EXPECT_TRUE(inside(block.address, 16 * 32 * 2, 0x88000, 0xE0000)) << block.address;
  }
  splice(parent, plan);
  // Forcing the weights' records to start at phase 0 makes them overlap the parent's early homes
  // in time, so validation would catch any shared address.
  for (AllocationRecord& record : parent.allocations.records_mut()) {
    for (const BlockPlacement& block : plan.right_blocks) {
      if (record.tensor == block.tensor) record.live_from = 0;
    }
  }
  EXPECT_NO_THROW(validate_allocations(parent));
}

TEST(AppendedGemm, KeepsOperandsOffAccumulatorsAndExpandedWeightScratch) {
  // Transient data goes to the interleaved element first, where the
  // accumulators and the expanded FP8 weights live during the GEMM.
  using E = Ipu21SramElement;
  // Resident data goes only in the high ordinary element; transient data tries the interleaved
  // element before the low one.
  const MemoryPolicy policy =
      MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh}, {E::Interleaved, E::OrdinaryLow});
  for (const GemmDataType type : {GemmDataType::F16, GemmDataType::F16F8Weights}) {
    Schedule parent = empty_schedule(4);
    BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(
        parent, config(24, 32, 64, 32, 16, 12, 4, type), policy);
    splice(parent, plan);
    EXPECT_NO_THROW(validate_allocations(parent)) << type;
    EXPECT_NO_THROW(lower_tile_programs_for_codegen(parent, ipu_exchange::Topology::c600())) << type;
  }
}

TEST(AppendedGemm, RotatesOneTileFurtherWhenATileIsFullAndReportsIt) {
  constexpr std::uint16_t kTiles = 16;
  const BlockedGemmConfig request = config(24, 32, 64, 32, 16, 12, kTiles);
  const BlockedGemmPlan plain = plan_blocked_gemm(request);
  // Marks every tile on which the unrotated plan puts a left, right or output block.
  std::vector<bool> used(kTiles, false);
  for (const auto* blocks : {&plain.left_blocks, &plain.right_blocks, &plain.output_blocks}) {
    for (const BlockPlacement& block : *blocks) used[block.tile] = true;
  }
  // A used tile whose predecessor holds no block: one more rotation clears it.
  std::uint16_t full = kTiles;
  for (std::uint16_t tile = 0; tile < kTiles && full == kTiles; ++tile) {
    // A rotation by one moves the predecessor's blocks, of which there are none, onto this tile,
    // leaving it empty.
    if (used[tile] && !used[(tile + kTiles - 1) % kTiles]) full = tile;
  }
  ASSERT_LT(full, kTiles);
  // Live from phase 1 on: not permanent, so the rotation choice ignores it.
  Schedule parent = empty_schedule(kTiles);
  // Fills the whole range 0x58000..0xE7BB0 on that tile, so the plan at rotation 0 cannot fit
  // there.
  push_home(parent, full, 0x58000, 0xE7BB0 - 0x58000, 1);

  // Captures log events for the rest of the test so the rotation report can be read back.
  ipu_common::log::ScopedCapture capture;
  const BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, card_policy());
  // Exactly one extra tile of rotation over the plain plan.
  EXPECT_EQ(rotation_between(plain, plan, kTiles), 1);
  const auto events = capture.find("rotated GEMM placement to satisfy tile memory");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ipu_common::log::Level::Info);
  EXPECT_EQ(events[0].target, "ipu_compiler");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("preferred_rotation")), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("additional_rotation")), 1u);
}

TEST(AppendedGemm, RefusesWhatNoRotationCanPlace) {
  const BlockedGemmConfig request = config(24, 32, 64, 32, 16, 12, 4);
  Schedule full = empty_schedule(4);
  // Every tile's whole range is taken from phase 0 with no end, so every rotation fails. The error
  // wraps the failure for one GEMM tensor.
  for (std::uint16_t tile = 0; tile < 4; ++tile) push_home(full, tile, 0x58000, 0xE7BB0 - 0x58000);
  const std::string text = error_text<CompileError>(
      [&] { plan_appended_blocked_gemm_with_memory_policy(full, request, card_policy()); });
  EXPECT_THAT(text,
              StartsWith("SRAM allocation failed: no tile rotation can place appended GEMM: cannot place "));
  EXPECT_THAT(text, HasSubstr("GEMM tensor"));
  EXPECT_THAT(text, HasSubstr(": SRAM allocation failed: no arena can hold a "));

  // A default policy offers no arena at all.
  expect_memory_error(
      [&] { plan_appended_blocked_gemm_with_memory_policy(empty_schedule(4), request, MemoryPolicy{}); },
      "SRAM allocation failed: no tile rotation can place appended GEMM: appended GEMM requires at least one "
      "SRAM arena");
  // The plan's tile count must equal the schedule's: 4 against 8.
  expect_graph_error(
      [&] { plan_appended_blocked_gemm_with_memory_policy(empty_schedule(8), request, card_policy()); },
      "invalid graph: appended GEMM plans 4 tiles for a schedule of 8 tiles");
}

TEST(AppendedGemmSession, RecordingCountsTheInstancesResidentBytesOnceForEveryInstance) {
  // One 1024-byte weight block W. Before recording: 20 W on tile 0, 4 W on
  // tile 1; the recorded instance then holds 2 W on tile 2. Alone, tile 2 is
  // the emptiest; with four instances it carries 8 W and tile 1 wins.
  const BlockedGemmConfig request = config(12, 16, 32, 32, 16, 12, 3);
  const BlockedGemmPlan plain = plan_blocked_gemm(request);
  ASSERT_EQ(plain.right_blocks.size(), 1u);
  const std::uint16_t planned = plain.right_blocks[0].tile;
  // Runs once for a single instance and once for four, which changes the winning tile.
  for (const std::size_t instances : {1u, 4u}) {
    Schedule parent = empty_schedule(3);
    // 20 W on tile 0 and 4 W on tile 1 are pushed before recording starts.
    push_home(parent, 0, 0x88000, 20 * 1024);
    push_home(parent, 1, 0x88000, 4 * 1024);
    ResidentPlacementTemplate placement_template;
    const MemoryPolicy recording = MemoryPolicy::contiguous(0x88000, 0xE7BB0)
                                       .record_resident_placement(placement_template, parent, instances);
    // Pushed only after recording begins, which makes it part of the recorded instance.
    push_home(parent, 2, 0x88000, 2 * 1024);
    const BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, recording);
    const std::uint16_t target = instances == 1 ? 2 : 1;
    // This is the rotation that carries the planned weight tile onto the target: planned 0 and
    // target 1 give (1 + 3 − 0) % 3 = 1.
    const auto expected = static_cast<std::uint16_t>((target + 3 - planned) % 3);
    EXPECT_EQ(rotation_between(plain, plan, 3), expected) << instances;
    const auto decisions = placement_template.gemm_decisions();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].rotation, expected);
    EXPECT_EQ(decisions[0].key, key_of(request));
    // The decision stores per-tile resident bytes as resident_block_bytes_by_tile computes them
    // from the unrotated right blocks.
    EXPECT_EQ(std::vector<std::uint64_t>(decisions[0].resident_bytes_by_tile.begin(),
                                         decisions[0].resident_bytes_by_tile.end()),
              resident_block_bytes_by_tile(3, plain.right_blocks, 2));
    EXPECT_NO_THROW(recording.finish_resident_placement());
  }
}

// Four GEMMs of one layer on 16 tiles.
std::vector<BlockedGemmConfig> layer_gemms() {
  return {config(24, 32, 96, 32, 16, 12, 16), config(24, 32, 32, 32, 16, 12, 16),
          config(24, 32, 128, 64, 16, 12, 16), config(24, 128, 32, 32, 32, 12, 16)};
}

TEST(AppendedGemmSession, ReplaysTheRecordedRotationsForEveryInstanceEndToEnd) {
  Schedule parent = empty_schedule(16);
  // Pushed before recording begins, so it stays outside the recorded layer.
  push_home(parent, 3, 0xD0000, 0x10000);  // outside the repeated layer
  const MemoryPolicy policy = card_policy();
  ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = policy.record_resident_placement(placement_template, parent, 3);
  for (const BlockedGemmConfig& request : layer_gemms()) {
    BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, recording);
    splice(parent, plan);
  }
  // Recording must finish cleanly after the four GEMMs.
  ASSERT_NO_THROW(recording.finish_resident_placement());
  const auto decisions = placement_template.gemm_decisions();
  ASSERT_EQ(decisions.size(), 4u);

  for (std::size_t instance = 0; instance < 3; ++instance) {
    // Each instance gets its own replay policy from the same template.
    const MemoryPolicy replay = policy.replay_resident_placement_instance(placement_template, instance, 3);
    for (std::size_t g = 0; g < 4; ++g) {
      const BlockedGemmConfig request = layer_gemms()[g];
      BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(parent, request, replay);
      EXPECT_EQ(decisions[g].key, key_of(request));
      // Each replayed plan reuses the rotation recorded for the same position in the layer.
      EXPECT_EQ(rotation_between(plan_blocked_gemm(request), plan, 16), decisions[g].rotation)
          << "instance " << instance << " GEMM " << g;
      splice(parent, plan);
    }
    EXPECT_NO_THROW(replay.finish_resident_placement());
  }
  // Replaying adds no decisions to the template.
  EXPECT_EQ(placement_template.gemm_decisions().size(), 4u);
  // After the recorded layer and three replayed copies, 16 GEMMs in all, the parent must still
  // validate and lower.
  EXPECT_NO_THROW(validate_allocations(parent));
  EXPECT_NO_THROW(lower_tile_programs_for_codegen(parent, ipu_exchange::Topology::c600()));
}

TEST(AppendedGemmSession, ReplayRefusesAnotherOrderAndAnExtraGemmAfterTakingTheIndex) {
  Schedule parent = empty_schedule(16);
  const MemoryPolicy policy = card_policy();
  ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = policy.record_resident_placement(placement_template, parent, 2);
  for (const BlockedGemmConfig& request : layer_gemms()) {
    // Recorded without splicing; only the decisions matter here.
    plan_appended_blocked_gemm_with_memory_policy(parent, request, recording);
  }
  const auto gemms = layer_gemms();

  const MemoryPolicy swapped = policy.replay_resident_placement_instance(placement_template, 1, 2);
  // Position 0 matches. Asking for gemms[2] where gemms[1] was recorded is then refused.
  plan_appended_blocked_gemm_with_memory_policy(parent, gemms[0], swapped);
  expect_memory_error([&] { plan_appended_blocked_gemm_with_memory_policy(parent, gemms[2], swapped); },
                      "SRAM allocation failed: resident placement operation 1 changed from " +
                          key_of(gemms[1]).debug() + " to " + key_of(gemms[2]).debug());
  // The refused call has still moved the cursor to 2.
  EXPECT_EQ(swapped.placement_session->gemm_cursor(), 2u);

  // A replay without an instance index; it accepts the four recorded GEMMs in order.
  const MemoryPolicy extra = policy.replay_resident_placement(placement_template);
  for (const BlockedGemmConfig& request : gemms)
    plan_appended_blocked_gemm_with_memory_policy(parent, request, extra);
  // A fifth GEMM finds no decision at index 4.
  expect_memory_error(
      [&] { plan_appended_blocked_gemm_with_memory_policy(parent, gemms[0], extra); },
      "SRAM allocation failed: resident placement instance has an unexpected operation at index 4");
  // finish counts the refused fifth GEMM too: 5 consumed against 4 expected, with none for owners.
  expect_memory_error(
      [&] { extra.finish_resident_placement(); },
      "SRAM allocation failed: resident placement instance consumed 5/0 GEMM/owner decisions, "
      "expected 4/0");
}

}  // namespace
}  // namespace ipu_compiler

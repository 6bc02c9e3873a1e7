/*
 * Tests that append an FP16 affine LayerNorm after the existing phases of a row-sharded schedule.
 * One tile is picked as owner of the two 16-bit parameter rows, which sit at the top of the
 * resident window; an exchange phase copies them to every other tile that holds a shard. A compute
 * phase then writes one output per shard at the bottom of the transient window. The tests check
 * owner selection, epsilon encoding, the fused residual-add form, how errors leave the schedule,
 * and the replay of a recorded owner choice. Starting state comes from the fixture helpers
 * `schedule_with_tiles`, `home_shard` and `occupy`.
 */
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fixture.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::expect_compile_error;
using testing::home_shard;
using testing::occupy;
using testing::schedule_with_tiles;

// Resident data top-down and transient data bottom-up in one window; input
// shards live at 0x90000, outside it.
constexpr std::uint32_t kWindowStart = 0x60000;
constexpr std::uint32_t kWindowEnd = 0x70000;
constexpr std::uint32_t kInputs = 0x90000;
// The base is 32-byte aligned and below the limit, since the unaligned-base and base-at-limit
// cases are refused; epsilon 1e-6 encodes to the word 1074 checked throughout.
const AffineLayerNormConfig kConfig{.sram_base = 0x58000, .sram_limit = 0xE7BB0, .epsilon = 1e-6f};

// Both the resident and the transient regions come from the same window, so parameters grow down
// from 0x70000 and outputs grow up from 0x60000.
MemoryPolicy window_policy() { return MemoryPolicy::contiguous(kWindowStart, kWindowEnd); }

// Returns a copy of a command's input ids so the fused-form checks can compare whole vectors.
std::vector<TensorId> inputs_of(const KernelCommandPtr& command) { return command->inputs; }

TEST(AffineLayerNorm, NormalisesEachShardOnItsTileWithParametersFromTheOwner) {
  Schedule schedule = schedule_with_tiles(3);
  // With one phase already present, the appended exchange lands at index 1 and the compute at
  // index 2.
  schedule.phases.emplace_back(Phase::Exchange{});  // P = 1
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 2, 16, kInputs),
                                                 home_shard(schedule, 2, 2, 3, 16, kInputs)};

  const AppendedAffineLayerNorm result =
      append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, window_policy());

  // Tile 1 holds a shard, so it owns the 2 x 16 parameters (64 bytes, top-down).
  const TensorId k(3);
  // The two 16-column FP16 rows total 2 x 16 x 2 = 64 bytes at 0x70000 - 64 = 0x6FFC0; the second
  // row is a separate tensor 32 bytes higher.
  EXPECT_EQ(result.parameter_placements,
            (std::vector<RowShardPlacement>{{1, 0, 1, 16, k, 0x6FFC0}, {1, 1, 1, 16, TensorId(4), 0x6FFE0}}));
  // Outputs on different tiles may share an address; each starts at the bottom of its own tile's
  // window.
  EXPECT_EQ(result.output_shards, (std::vector<RowShardPlacement>{{1, 0, 2, 16, TensorId(5), 0x60000},
                                                                  {2, 2, 3, 16, TensorId(6), 0x60000}}));
  const auto& records = schedule.allocations.records();
  // Two records for the input shards, then the parameter home, its alias, and one output per
  // shard.
  ASSERT_EQ(records.size(), 6u);
  // The parameters are live from phase 0 with no end, while each output is live from the compute
  // phase (2). Tile 1's output is 2 x 16 x 2 = 64 bytes and tile 2's is 3 x 16 x 2 = 96.
  EXPECT_EQ(records[2], (AllocationRecord{AllocationKind::home(), k, 1, 0x6FFC0, 64, 0, kOpenEnd}));
  EXPECT_EQ(records[3],
            (AllocationRecord{AllocationKind::home_alias(k), TensorId(4), 1, 0x6FFE0, 32, 0, kOpenEnd}));
  EXPECT_EQ(records[4], (AllocationRecord{AllocationKind::home(), TensorId(5), 1, 0x60000, 64, 2, kOpenEnd}));
  EXPECT_EQ(records[5], (AllocationRecord{AllocationKind::home(), TensorId(6), 2, 0x60000, 96, 2, kOpenEnd}));

  ASSERT_EQ(schedule.phases.size(), 3u);
  // Each parameter row travels from owner tile 1 to shard tile 2 as one 32-byte transfer in
  // consecutive 32-byte staging slots.
  EXPECT_EQ(schedule.phases[1].exchange().transfers,
            (std::vector<Transfer>{{0x50000, k, 32, 1, 2}, {0x50020, TensorId(4), 32, 1, 2}}));
  const Phase::Compute& compute = schedule.phases[2].compute();
  // The compute operation number equals the phase index it occupies.
  EXPECT_EQ(compute.operation, 2u);
  ASSERT_EQ(compute.commands.size(), 2u);
  const KernelCommand& second = *compute.commands[1];
  // The remote shard's command names the owner's parameter tensor k as its second input.
  EXPECT_EQ(second.inputs, (std::vector<TensorId>{inputs[1].tensor, k}));
  EXPECT_EQ(second.output, TensorId(6));
  EXPECT_EQ(second.tile, 2);
  // The arguments are rows, columns and the epsilon word.
  EXPECT_EQ(second.arguments, (std::vector<std::uint32_t>{3, 16, 1074}));
  // The specialization key is built from (rows, columns) only, not from row_start.
  EXPECT_EQ(*second.key, (SpecializationKey{.values = {3, 16},
                                            .kernel = "layer_norm_affine_f16",
                                            .family = "normalize",
                                            .abi = std::nullopt,
                                            .alignment = 8,
                                            .worker_count = 6}));
  EXPECT_EQ(second.metadata,
            (std::map<std::string, std::string>{
                {"label", "affine LayerNorm"}, {"row_start", "2"}, {"rows", "3"}, {"columns", "16"}}));
  // Commands follow input order, so the first writes tile 1's output, tensor 5.
  EXPECT_EQ(compute.commands[0]->output, TensorId(5));
}

// For each epsilon, the word is round(epsilon x 2^30) with halves rounded away from zero; NaN and
// negatives give 0 and overflow saturates to 0xFFFFFFFF. Only words from 1 to 0xFFFFF are
// accepted. Examples: 1e-6 x 2^30 = 1073.7 gives 1074; 2^-31 x 2^30 = 0.5 gives 1; 2^-10 gives
// exactly 0x100000, which is refused.
TEST(AffineLayerNorm, EpsilonWordIsThirtyFractionalBitsRoundedHalfAway) {
  struct Case {
    float epsilon;
    std::uint32_t word;
    bool accepted;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {1e-6f, 1074, true},
      {1e-5f, 10737, true},
      {0.000976562f, 0xFFFFF, true},
      {std::ldexp(1.0f, -10), 0x100000, false},
      {std::ldexp(1.0f, -31), 1, true},  // exactly one half
      {1e-12f, 0, false},
      {-1e-6f, 0, false},
      {std::numeric_limits<float>::quiet_NaN(), 0, false},
      {inf, 0xFFFFFFFF, false},
      {-inf, 0, false},
      {1e6f, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epsilon);
    EXPECT_EQ(layer_norm_epsilon_word(c.epsilon), c.word);
    // A fresh schedule per case keeps rejected cases from seeing earlier phases.
    Schedule schedule = schedule_with_tiles(1);
    const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 0, 0, 1, 16, kInputs)};
    AffineLayerNormConfig config = kConfig;
    config.epsilon = c.epsilon;
    if (c.accepted) {
      append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, config, window_policy());
      // With no earlier phases, the exchange is phase 0 and the compute is phase 1, even on a
      // single tile; the third argument is the word.
      EXPECT_EQ(schedule.phases[1].compute().commands[0]->arguments[2], c.word);
    } else {
      expect_compile_error(
          [&] { append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, config, window_policy()); },
          CompileError::Kind::Graph,
          "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
          "epsilon");
    }
  }
}

// The owner is the tile with the fewest resident bytes in the window; a tie goes to a tile with a
// shard, then to the lowest index. For {0, 0, 32, 0}, tiles 0, 1 and 3 tie at zero, and tile 3
// wins because it holds a shard.
TEST(AffineLayerNorm, OwnerIsTheLeastLoadedTilePreferringOneWithAShard) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> resident_load;  // bytes already resident per tile
    std::uint16_t expected_owner;
  };
  // Input shards on tiles 2 and 3.
  const std::vector<Case> cases = {
      {"equal loads: lowest tile with a shard", {0, 0, 0, 0}, 2},
      {"lighter tile without a shard wins", {64, 0, 64, 64}, 1},
      {"equal lighter tiles with a shard", {64, 64, 32, 32}, 2},
      {"only a higher shard tile is lightest", {0, 0, 32, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with_tiles(4);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
      // Load is only placed inside the window; the input shards at 0x90000 lie outside it and do
      // not count toward any tile's load.
      if (c.resident_load[tile] > 0) occupy(schedule, tile, kWindowStart, c.resident_load[tile]);
    }
    const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 2, 0, 1, 16, kInputs),
                                                   home_shard(schedule, 3, 1, 1, 16, kInputs)};
    const AppendedAffineLayerNorm result =
        append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, window_policy());
    EXPECT_EQ(result.parameter_placements[0].tile, c.expected_owner);
  }
}

TEST(AffineLayerNorm, ShardsOnTheOwnerReadTheParametersWhereTheyLie) {
  Schedule schedule = schedule_with_tiles(2);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 2, 16, kInputs),
                                                 home_shard(schedule, 1, 2, 2, 16, kInputs)};
  const AppendedAffineLayerNorm result =
      append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, window_policy());
  // Tiles 0 and 1 both have zero load; tile 1 holds the shards, so it owns.
  EXPECT_EQ(result.parameter_placements[0].tile, 1);
  // Every shard reads the parameters in place, so the exchange phase is appended but empty.
  EXPECT_TRUE(schedule.phases[0].exchange().transfers.empty());
  // The two outputs on one tile do not overlap.
  EXPECT_EQ(result.output_shards[0].address, 0x60000u);
  // Same-tile outputs stack upward: the first uses 2 x 16 x 2 = 64 bytes, so the second starts at
  // 0x60040.
  EXPECT_EQ(result.output_shards[1].address, 0x60040u);
}

TEST(AffineLayerNorm, ATileWithTwoShardsReceivesTheParametersOnce) {
  // Tile 0 owns (it is lighter); tile 1 holds two shards and reads one copy.
  Schedule schedule = schedule_with_tiles(2);
  // Sixteen resident bytes make tile 1 heavier, so tile 0 owns even though tile 1 has more shards.
  occupy(schedule, 1, kWindowStart + 0x1000, 16);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 2, 16, kInputs),
                                                 home_shard(schedule, 0, 2, 2, 16, kInputs),
                                                 home_shard(schedule, 1, 4, 2, 16, kInputs)};
  const AppendedAffineLayerNorm result =
      append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, window_policy());
  const TensorId k = result.parameter_placements[0].tensor;
  ASSERT_EQ(result.parameter_placements[0].tile, 0);
  // Tile 1 gets a single 32-byte transfer per parameter row, not one per shard.
  EXPECT_EQ(schedule.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, k, 32, 0, 1}, {0x50020, TensorId(k.value + 1), 32, 0, 1}}));
  for (const KernelCommandPtr& command : schedule.phases[1].compute().commands) {
    // Every command, local or remote, takes the parameter tensor as its last input.
    EXPECT_EQ(command->inputs.back(), k);
  }
}

// Residuals are paired with inputs by tile and row range, not by list position, so the reversed
// residual list still pairs correctly.
TEST(AffineLayerNorm, FusedFormPairsResidualsByTileAndRows) {
  Schedule schedule = schedule_with_tiles(2);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 0, 0, 2, 32, kInputs),
                                                 home_shard(schedule, 1, 2, 2, 32, kInputs)};
  const std::vector<RowShardPlacement> residuals = {home_shard(schedule, 1, 2, 2, 32, kInputs + 0x1000),
                                                    home_shard(schedule, 0, 0, 2, 32, kInputs + 0x1000)};
  const AppendedAffineLayerNorm result = append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, inputs, residuals, kConfig, window_policy());
  const TensorId k = result.parameter_placements[0].tensor;
  // The four home shards take ids 1..4, so the parameters get id 5.
  EXPECT_EQ(k, TensorId(5));
  const auto& commands = schedule.phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(inputs_of(commands[0]), (std::vector<TensorId>{inputs[0].tensor, residuals[1].tensor, k}));
  EXPECT_EQ(inputs_of(commands[1]), (std::vector<TensorId>{inputs[1].tensor, residuals[0].tensor, k}));
  EXPECT_EQ(commands[0]->key->kernel, "add_layer_norm_affine_f16");
  EXPECT_EQ(commands[0]->key->family, "add-and-normalize");
  EXPECT_EQ(commands[0]->metadata.at("label"), "fused residual add and LayerNorm");
  // The fused form keeps the (rows, columns, epsilon word) argument layout.
  EXPECT_EQ(commands[1]->arguments, (std::vector<std::uint32_t>{2, 32, 1074}));
}

TEST(AffineLayerNorm, FusedFormRejectsResidualsThatDoNotMatch) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> inputs, residuals;
  };
  // Builds 2-row shards at the input address; only their tile, rows and columns differ between
  // cases.
  const auto shard = [](std::uint16_t tile, std::uint16_t row_start, std::uint16_t columns,
                        std::uint64_t tensor) {
    return RowShardPlacement{tile, row_start, 2, columns, TensorId(tensor), kInputs};
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"fewer residuals", {shard(0, 0, 16, 1), shard(1, 2, 16, 2)}, {shard(0, 0, 16, 3)}},
      {"residual on another tile", {shard(0, 0, 16, 1)}, {shard(1, 0, 16, 3)}},
      {"residual of other rows", {shard(0, 0, 16, 1)}, {shard(0, 2, 16, 3)}},
      {"residual of other columns", {shard(0, 0, 16, 1)}, {shard(0, 0, 32, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with_tiles(2);
    expect_compile_error(
        [&] {
          append_add_affine_layer_norm_f16_with_memory_policy(schedule, c.inputs, c.residuals, kConfig,
                                                              window_policy());
        },
        CompileError::Kind::Graph,
        "invalid graph: fused residual LayerNorm requires matching colocated row shards");
    // A rejected call appends no phases and no allocations.
    EXPECT_TRUE(schedule.phases.empty());
    EXPECT_TRUE(schedule.allocations.empty());
  }
}

TEST(AffineLayerNorm, RejectsBadPoliciesShapesAndSram) {
  const std::string incompatible =
      "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
      "epsilon";
  const auto shard = [](std::uint16_t tile, std::uint16_t columns, std::uint32_t address) {
    return RowShardPlacement{tile, 0, 2, columns, TensorId(1), address};
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> inputs;
    AffineLayerNormConfig config;
    MemoryPolicy policy;
    CompileError::Kind kind;
    std::string message;
  };
  // Keeps the resident regions but drops the transient ones, so outputs have nowhere to go.
  MemoryPolicy no_transient = window_policy();
  no_transient.transient_regions.clear();
  // Policy faults are reported as Memory errors; shape, address, tile and SRAM-config faults share
  // one Graph message. Forty columns are refused while 16 and 32 pass elsewhere.
  const std::vector<Case> cases = {
      {"empty policy region",
       {shard(0, 16, kInputs)},
       kConfig,
       MemoryPolicy::contiguous(0x90000, 0x90000),
       CompileError::Kind::Memory,
       "SRAM allocation failed: invalid tile-memory policy"},
      {"no transient region",
       {shard(0, 16, kInputs)},
       kConfig,
       no_transient,
       CompileError::Kind::Memory,
       "SRAM allocation failed: invalid tile-memory policy"},
      {"no shards", {}, kConfig, window_policy(), CompileError::Kind::Graph, incompatible},
      {"40 columns",
       {shard(0, 40, kInputs)},
       kConfig,
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
      {"unaligned shard",
       {shard(0, 16, kInputs), shard(1, 16, kInputs + 4)},
       kConfig,
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
      {"mixed columns",
       {shard(0, 16, kInputs), shard(1, 32, kInputs)},
       kConfig,
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
      {"tile beyond the schedule",
       {shard(2, 16, kInputs)},
       kConfig,
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
      {"unaligned base",
       {shard(0, 16, kInputs)},
       {0x58004, 0xE7BB0, 1e-6f},
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
      {"base at limit",
       {shard(0, 16, kInputs)},
       {0x58000, 0x58000, 1e-6f},
       window_policy(),
       CompileError::Kind::Graph,
       incompatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with_tiles(2);
    expect_compile_error(
        [&] { append_affine_layer_norm_f16_with_memory_policy(schedule, c.inputs, c.config, c.policy); },
        c.kind, c.message);
    EXPECT_TRUE(schedule.phases.empty());
    EXPECT_TRUE(schedule.allocations.empty());
  }
}

TEST(AffineLayerNorm, ReportsParametersWithoutRoom) {
  // Each tile has 63 free resident bytes; the parameters need 64.
  Schedule schedule = schedule_with_tiles(2);
  MemoryPolicy policy = window_policy();
  // The resident region is 127 bytes long.
  policy.resident_regions = {SramRegion{kWindowStart, kWindowStart + 127, true}};
  // Tile 0 keeps 63 free bytes at the top of the region and tile 1 keeps 63 at the bottom, so
  // neither can take the 64 parameter bytes.
  occupy(schedule, 0, kWindowStart, 64);
  occupy(schedule, 1, kWindowStart + 63, 64);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 0, 0, 1, 16, kInputs)};
  expect_compile_error(
      [&] { append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, policy); },
      CompileError::Kind::Memory,
      "SRAM allocation failed: no tile can hold the 64-byte affine LayerNorm parameters");
}

TEST(AffineLayerNorm, ReportsAnOutputWithoutRoomAndKeepsWhatWasPushed) {
  Schedule schedule = schedule_with_tiles(1);
  schedule.phases.emplace_back(Phase::Exchange{});
  MemoryPolicy policy = window_policy();
  // A 112-byte transient region, [0x61000, 0x61070).
  policy.transient_regions = {SramRegion{0x61000, 0x61070, false}};
  // Occupying [0x61000, 0x61010) and [0x61030, 0x61038) leaves gaps of 32 and 56 bytes.
  occupy(schedule, 0, 0x61000, 16);
  occupy(schedule, 0, 0x61030, 8);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 0, 0, 1, 16, kInputs),
                                                 home_shard(schedule, 0, 1, 3, 16, kInputs)};
  // Outputs are allocated one by one, and earlier ones are not rolled back when a later one fails.
  const std::size_t before = schedule.allocations.size();
  // The first output (32 bytes) takes [0x61010, 0x61030); 96 bytes then fit nowhere.
  expect_compile_error(
      [&] { append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, policy); },
      CompileError::Kind::Memory,
      "SRAM allocation failed: cannot place 96-byte LayerNorm output on tile 0 for rows 1..4 at "
      "phase 2 (56 occupied bytes across 1 ranges): SRAM allocation failed: no arena can hold a "
      "96-byte SRAM allocation");
  // The failure happens before any phase is pushed; the message counts 16 + 32 + 8 = 56 occupied
  // bytes as one contiguous range once the first output fills the gap.
  EXPECT_EQ(schedule.phases.size(), 1u);
  // Three records remain: the parameter home, its alias and the first output.
  EXPECT_EQ(schedule.allocations.size(), before + 3);  // parameters and the first output
}

// Records the owner choice from one LayerNorm so each test can replay it as a placement instance.
class AffineLayerNormReplay : public ::testing::Test {
 protected:
  // Records one LayerNorm on a 4-tile schedule whose shard sits on tile 1.
  void SetUp() override {
    // All tiles have equal load and the only shard is on tile 1, so the recorded owner is tile 1.
    Schedule schedule = schedule_with_tiles(4);
    const MemoryPolicy recording = window_policy().record_resident_placement(placement, schedule, 2);
    const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 1, 16, kInputs)};
    append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, recording);
    // The recording is finished only after the append that it captured.
    recording.finish_resident_placement();
  }

  ResidentPlacementTemplate placement;
};

TEST_F(AffineLayerNormReplay, InstancesMoveTheOwnerByTheirOffset) {
  Schedule schedule = schedule_with_tiles(4);
  const MemoryPolicy replaying = window_policy().replay_resident_placement_instance(placement, 1, 2);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 1, 16, kInputs)};
  const AppendedAffineLayerNorm result =
      append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, replaying);
  // Per the formula, instance 1 of 2 on 4 tiles shifts the recorded owner by 4 x 1 / 2 = 2 tiles,
  // from 1 to 3.
  EXPECT_EQ(result.parameter_placements[0].tile, 3);  // (4 x 1 / 2 + 1) mod 4
  // The replayed owner differs from the shard's tile, so both parameter rows are transferred.
  EXPECT_EQ(schedule.phases[0].exchange().transfers.size(), 2u);
  replaying.finish_resident_placement();
}

TEST_F(AffineLayerNormReplay, AReplayedOwnerWithoutRoomIsRefused) {
  Schedule schedule = schedule_with_tiles(4);
  // Leaves only 32 free bytes on tile 3, less than the 64 the parameters need.
  occupy(schedule, 3, kWindowStart, kWindowEnd - kWindowStart - 32);
  const MemoryPolicy replaying = window_policy().replay_resident_placement_instance(placement, 1, 2);
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 1, 16, kInputs)};
  expect_compile_error(
      [&] { append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, replaying); },
      CompileError::Kind::Memory,
      "SRAM allocation failed: replayed affine LayerNorm owner tile 3 cannot hold 64 bytes");
  // The replayed owner is checked for room before any phase is appended.
  EXPECT_TRUE(schedule.phases.empty());
}

TEST_F(AffineLayerNormReplay, AChangedParameterSizeFailsTheOwnerSelection) {
  Schedule schedule = schedule_with_tiles(4);
  const MemoryPolicy replaying = window_policy().replay_resident_placement_instance(placement, 0, 2);
  // Thirty-two columns make the parameters 2 x 32 x 2 = 128 bytes instead of the recorded 64,
  // which replay refuses.
  const std::vector<RowShardPlacement> inputs = {home_shard(schedule, 1, 0, 1, 32, kInputs)};
  const std::string text = test_support::error_text_of_kind(CompileError::Kind::Memory, [&] {
    append_affine_layer_norm_f16_with_memory_policy(schedule, inputs, kConfig, replaying);
  });
  EXPECT_TRUE(text.starts_with("SRAM allocation failed: resident owner 0 changed from")) << text;
}

}  // namespace
}  // namespace ipu_compiler::rowwise

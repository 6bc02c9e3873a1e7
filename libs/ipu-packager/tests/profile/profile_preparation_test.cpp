/*
 * Tests `prepare_profile_tile` and `prepare_profile_tiles`, which turn a tile's lowered program
 * into the result the assertions read back: profile steps, one sample marker per lowered step, the
 * sample buffer size and address, and the tile's physical number. The fixture supplies a
 * four-phase schedule, tile 1's program, occupied intervals per tile and a sample arena.
 * Granularity decides how lowered steps collapse: all into one graph step, one per semantic
 * region, one per phase, or one per lowered step. Region checks and errors from placement and
 * topology are covered as well.
 */
#include "ipu_runtime/profile/profile_preparation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "profile_fixture.hpp"

namespace ipu_runtime {
namespace {

using namespace profile_fixture;
using ipu_compiler::LoweredTileProgram;
using ipu_package::ProfileMetadata;
using ipu_package::ProfileStepKind;
using ::testing::ElementsAre;

// `prepare()` builds every request from the fixture's schedule, occupied intervals, topology and
// an arena from 0x4C000 to 0x50000 with the flag false. `error()` turns only a RuntimeError into
// text; other exception types propagate to the test.
class ProfilePreparationTest : public ::testing::Test {
 protected:
  // Phases: 0 exchange (tile 1 sends to 2), 1 compute (two commands on tile 1,
  // one on tile 2), 2 compute (tile 2 only), 3 exchange.
  ipu_compiler::Schedule schedule_ = schedule({
      exchange({transfer(9, 256, 1, 2)}),
      compute(1, {{.tile = 1,
                   .kernel = "gemm_f16",
                   .family = "blocked-gemm",
                   .values = {64, 128},
                   .metadata = {{"label", "qkv"}, {"layer", "3"}},
                   .inputs = {4, 5},
                   .output = 6,
                   .arguments = {7, 8},
                   .worker_count = 6,
                   .alignment = 8},
                  {.tile = 1, .kernel = "add", .family = "residual"},
                  {.tile = 2, .kernel = "gemm_f16", .family = "blocked-gemm", .values = {64}}}),
      compute(2, {{.tile = 2, .kernel = "gelu", .family = "rowwise", .metadata = {{"layer", "3"}}}}),
      exchange(),
  });
  // Tile 1's five lowered steps: the phase 0 exchange, both of its phase 1 commands (only the
  // first with addresses), an idle step in phase 2, and the phase 3 exchange with an empty program
  // and epoch 1.
  LoweredTileProgram program_{
      .steps = {exchange_step(0), compute_step(schedule_, 1, 0, {0x1000, 0x2000, 0x3000}, 0xABC0),
                compute_step(schedule_, 1, 1), idle_step(2), exchange_step(3, {}, 1)},
      .tile = 1};
  // Indexed by tile. Tile 0 has nothing occupied, while tile 1 already uses the first 16 bytes of
  // the arena, which moves its sample buffer up to 0x4C010.
  std::vector<ipu_compiler::OccupiedIntervals> occupied_ = {{}, {{0x4C000, 0x4C010}}};
  ipu_exchange::Topology topology_ = ipu_exchange::Topology::c600();

  PreparedProfileTile prepare(ProfileOptions options, const LoweredTileProgram& program,
                              bool whole_graph = false) {
    return prepare_profile_tile({.options = options,
                                 .whole_graph = whole_graph,
                                 .schedule = schedule_,
                                 .occupied = occupied_,
                                 .sample_arena = {0x4C000, 0x50000, false},
                                 .topology = topology_},
                                program);
  }

  std::string error(ProfileOptions options, const LoweredTileProgram& program) {
    try {
      prepare(std::move(options), program);
    } catch (const RuntimeError& e) {
      return e.what();
    }
    return "prepared";
  }
};

// Forty idle steps collapse into one step named "graph", and every marker stays {0, 0}. The 8
// bytes match two 32-bit boundary words for that single step. Logical tile 3 maps to physical tile
// 66 through the topology.
TEST_F(ProfilePreparationTest, GraphGranularityTakesOneStepAndNoMarkers) {
  LoweredTileProgram program{.tile = 3};
  for (std::size_t i = 0; i < 40; ++i) program.steps.push_back(idle_step(2));
  const auto tile = prepare({ProfileGranularity::Graph}, program, true);
  ASSERT_EQ(tile.steps.size(), 1u);
  EXPECT_EQ(tile.steps[0], (ipu_package::ProfileStep{.name = "graph", .kind = ProfileStepKind::Compute}));
  EXPECT_EQ(tile.markers, SampleMarkers(40, SampleMarker{0, 0}));
  EXPECT_EQ(tile.sample_bytes, 8u);
  EXPECT_EQ(tile.sample_address, 0x4C000u);
  EXPECT_EQ(tile.physical_tile, 66u);
}

// Each exchange yields a sync step and an exchange step, named after the command that follows, or
// "phase 3" when nothing follows. A labelled command takes its label as name; an unlabelled one
// takes "kernel (role)". Slots number the profile steps from 0.
TEST_F(ProfilePreparationTest, StepGranularityDescribesEveryLoweredStep) {
  const auto tile = prepare({ProfileGranularity::Step}, program_);
  std::vector<std::string> names;
  for (const auto& step : tile.steps) names.push_back(step.name);
  EXPECT_THAT(names,
              ElementsAre("sync before exchange for gemm_f16 (blocked-gemm)",
                          "exchange for gemm_f16 (blocked-gemm)", "qkv", "add (residual)",
                          "idle during gelu (rowwise)", "sync before exchange phase 3", "exchange phase 3"));
  for (std::size_t i = 0; i < tile.steps.size(); ++i) EXPECT_EQ(tile.steps[i].slot, i);
  EXPECT_EQ(tile.steps[2].detail, "gemm_f16");
  // Order: role, shape from values joined with "x", worker count, alignment, output tensor and hex
  // address, each input's tensor and hex address, arguments, then the command's own metadata.
  EXPECT_EQ(tile.steps[2].metadata, (std::vector<ProfileMetadata>{{"role", "blocked-gemm"},
                                                                  {"shape", "64x128"},
                                                                  {"worker_count", "6"},
                                                                  {"alignment", "8"},
                                                                  {"output_tensor", "6"},
                                                                  {"output_address", "0xabc0"},
                                                                  {"input_0_tensor", "4"},
                                                                  {"input_0_address", "0x1000"},
                                                                  {"input_1_tensor", "5"},
                                                                  {"input_1_address", "0x2000"},
                                                                  {"argument_0", "7"},
                                                                  {"argument_1", "8"},
                                                                  {"label", "qkv"},
                                                                  {"layer", "3"}}));
  // Step granularity keeps the per-transfer entries.
  EXPECT_EQ(value(tile.steps[1], "send_0"), "tensor=9,destination_tile=2,bytes=256");
  // The first field is set only on the two exchange steps, each of which yields both a sync and an
  // exchange profile step. Every lowered step has its second field set.
  EXPECT_EQ(tile.markers, (SampleMarkers{{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}));
  // Seven profile steps need eight 32-bit boundary words, 32 bytes. The same one-word-extra rule
  // gives 8 bytes for graph and 12 for two regions.
  EXPECT_EQ(tile.sample_bytes, 8u * 4);
  EXPECT_EQ(tile.sample_address, 0x4C010u);  // above the occupied interval, 8-byte aligned
  EXPECT_EQ(tile.physical_tile, 2u);
}

// Six steps: two for each exchange phase, one for phase 1 and one for the idle phase 2. Unlike
// step granularity, per-transfer entries and per-command addresses are dropped, and
// `active_commands` counts the phase's two commands on this tile.
TEST_F(ProfilePreparationTest, PhaseGranularityGivesOneStepPerPhase) {
  const auto tile = prepare({ProfileGranularity::Phase}, program_);
  ASSERT_EQ(tile.steps.size(), 6u);
  EXPECT_EQ(tile.steps[1].kind, ProfileStepKind::Exchange);
  EXPECT_THAT(keys(tile.steps[1]), ::testing::Not(::testing::Contains("send_0")));
  EXPECT_EQ(tile.steps[2].name, "qkv");
  EXPECT_EQ(tile.steps[2].metadata, (std::vector<ProfileMetadata>{{"role", "blocked-gemm"},
                                                                  {"shape", "64x128"},
                                                                  {"worker_count", "6"},
                                                                  {"active_commands", "2"},
                                                                  {"layer", "3"}}));
  EXPECT_EQ(tile.steps[3].name, "idle during gelu (rowwise)");
  // The first of the two phase 1 commands gets {0, 0}, so phase 1 is sampled only after its last
  // command.
  EXPECT_EQ(tile.markers, (SampleMarkers{{1, 1}, {0, 0}, {0, 1}, {0, 1}, {1, 1}}));

  // Without a label: the kernel name alone here, "{kernel} ({role})" per step.
  const LoweredTileProgram tile2{.steps = {compute_step(schedule_, 1, 2), compute_step(schedule_, 2, 0)},
                                 .tile = 2};
  EXPECT_EQ(prepare({ProfileGranularity::Phase}, tile2).steps[0].name, "gemm_f16");
  EXPECT_EQ(prepare({ProfileGranularity::Step}, tile2).steps[0].name, "gemm_f16 (blocked-gemm)");
}

// Regions [0, 2) and [2, 4) cover all four phases. Every step gets `semantic_region` as its last
// metadata entry, chosen by the step's phase. A gap that leaves phase 2 uncovered fails at both
// granularities.
TEST_F(ProfilePreparationTest, SemanticRegionsTagPhaseAndStepSteps) {
  const std::vector<SemanticProfileRegion> regions = {{"attention", 0, 2}, {"mlp", 2, 4}};
  for (auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    const auto tile = prepare({granularity, regions}, program_);
    for (const auto& step : tile.steps) {
      EXPECT_EQ(value(step, "semantic_region"), step.phase < 2 ? "attention" : "mlp") << step.name;
      EXPECT_EQ(step.metadata.back().key, "semantic_region");
    }
    EXPECT_EQ(error({granularity, {{"attention", 0, 2}, {"late", 3, 4}}}, program_),
              "profile phase 2 is outside the semantic regions");
  }
}

// One step per region, carrying the region's start phase and its bounds as metadata. Samples are
// taken after the last lowered step of each region, steps 2 and 4: two steps, three words, 12
// bytes. Region granularity without regions is an error.
TEST_F(ProfilePreparationTest, RegionGranularitySamplesAfterEachRegionsLastStep) {
  const auto tile = prepare({ProfileGranularity::Region, {{"first", 0, 2}, {"second", 2, 4}}}, program_);
  ASSERT_EQ(tile.steps.size(), 2u);
  EXPECT_EQ(tile.steps[1], (ipu_package::ProfileStep{.name = "second",
                                                     .detail = "second",
                                                     .metadata = {{"phase_start", "2"}, {"phase_end", "4"}},
                                                     .slot = 1,
                                                     .phase = 2,
                                                     .kind = ProfileStepKind::Compute}));
  EXPECT_EQ(tile.markers, (SampleMarkers{{0, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 1}}));
  EXPECT_EQ(tile.sample_bytes, 12u);
  EXPECT_EQ(error({ProfileGranularity::Region}, program_),
            "region profile granularity requires semantic regions");
}

// Ten one-phase compute steps. A gap, a short end, a late start, an empty region and an empty list
// each fail with the same partition message. `region_profile_steps` is called directly here.
TEST_F(ProfilePreparationTest, RegionsMustPartitionThePhases) {
  std::vector<ipu_compiler::Phase> phases;
  for (std::uint64_t i = 0; i < 10; ++i) phases.push_back(compute(i));
  const auto ten = schedule(std::move(phases));
  std::vector<ipu_compiler::LoweredTileStep> steps;
  for (std::size_t i = 0; i < 10; ++i) steps.push_back(idle_step(i));
  const std::string partition = "profile regions must be nonempty and exactly partition the graph phases";
  const std::vector<std::pair<std::vector<SemanticProfileRegion>, std::string>> cases = {
      {{{"a", 0, 3}, {"b", 3, 10}}, "ok"},
      {{{"a", 0, 3}, {"b", 4, 10}}, partition},
      {{{"a", 0, 3}, {"b", 3, 9}}, partition},
      {{{"a", 1, 3}, {"b", 3, 10}}, partition},
      {{{"a", 0, 3}, {"b", 3, 3}, {"c", 3, 10}}, partition},
      {{}, partition},
  };
  for (const auto& [regions, expected] : cases) {
    std::string got = "ok";
    try {
      region_profile_steps(ten, steps, regions);
    } catch (const RuntimeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, expected) << regions.size();
  }
}

// In `sparse` region c covers only phase 3, where the tile has no step, and the message names it.
// In `late` region a is the one without a step, and the expected message carries no name.
TEST_F(ProfilePreparationTest, RegionWithoutAStepOfTheTileFails) {
  const LoweredTileProgram sparse{.steps = {exchange_step(0), idle_step(2)}, .tile = 1};
  EXPECT_EQ(error({ProfileGranularity::Region, {{"a", 0, 2}, {"b", 2, 3}, {"c", 3, 4}}}, sparse),
            "profile region c has no lowered tile step");
  const LoweredTileProgram late{.steps = {idle_step(2)}, .tile = 1};
  EXPECT_EQ(error({ProfileGranularity::Region, {{"a", 0, 2}, {"b", 2, 4}}}, late),
            "profile region has no lowered tile step");
}

// Occupying the whole arena makes buffer placement throw CompileError, and tile 1472 makes the
// topology throw ExchangeError. Neither is turned into a RuntimeError.
TEST_F(ProfilePreparationTest, SampleBufferAndTileErrorsPassThrough) {
  occupied_[1] = {{0x4C000, 0x50000}};
  EXPECT_THROW(prepare({ProfileGranularity::Step}, program_), ipu_compiler::CompileError);
  LoweredTileProgram outside{.steps = {}, .tile = 1472};
  EXPECT_THROW(prepare({ProfileGranularity::Graph}, outside, true), ipu_exchange::ExchangeError);
}

// Results follow program order, with each logical tile mapped through the topology. With the arena
// flag true, each one-step, 8-byte buffer sits at the arena's top, 0x50000 - 8. Only tile 2 runs
// gelu in phase 2, so only its step takes the command's name.
TEST_F(ProfilePreparationTest, PreparesAllTilesInProgramOrder) {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t t = 0; t < 64; ++t) programs.push_back({.steps = {idle_step(2)}, .tile = t});
  const ProfileOptions options{ProfileGranularity::Phase};
  const auto tiles = prepare_profile_tiles({.options = options,
                                            .schedule = schedule_,
                                            .occupied = occupied_,
                                            .sample_arena = {0x4C000, 0x50000, true},
                                            .topology = topology_},
                                           programs);
  ASSERT_EQ(tiles.size(), 64u);
  for (std::uint16_t t = 0; t < 64; ++t) {
    EXPECT_EQ(tiles[t].physical_tile, topology_.physical(t));
    EXPECT_EQ(tiles[t].sample_address, 0x50000u - 8);
    EXPECT_EQ(tiles[t].steps[0].name, t == 2 ? "gelu" : "idle during gelu (rowwise)");
  }
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Exercises the lowering of a schedule into one program per tile. In each phase a tile gets an
 * exchange step with its encoded exchange words and a compute step per kernel with resolved
 * addresses. lower_tile_programs also adds idle markers; the codegen variant does not. A
 * TileProgramLowering comes only from prepare_tile_program_lowering, which validates tile numbers,
 * logs its counts and maps phases to exchanges; lower then builds one tile's program. A tensor is
 * read from its staged copy in the phase after it arrives and from its home otherwise.
 */
#include "ipu_compiler/lowering/tile_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipu_common/log.hpp"
#include "lowering_fixture.hpp"

namespace ipu_compiler {
namespace {

using test::command;
using test::ScheduleBuilder;
using test::transfer;
using ::testing::ElementsAre;

using test::c600;

// Expected exchange words for a tile with no transfers, compared word for word.
const std::vector<std::uint32_t> kIdleWords = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// Tiles 0..3. Phase 0 exchange: tensor 5 from tile 0 to tile 1 (staging
// 0x50040); phase 1 compute: two kernels on tile 1, one on tile 2; phase 2
// exchange without transfers; phase 3 compute: one kernel on tile 1.
ScheduleBuilder small_schedule() {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  b.home(5, 1, 0x61000, 8);  // also a home on tile 1: staging wins in phase 1
  b.home(6, 1, 0x62000, 8);
  b.home(7, 1, 0x63000, 8);
  b.home(8, 2, 0x64000, 8);
  b.exchange({transfer(5, 0, 1, 8, 0x50040)});
  b.compute({command("first", 1, {5, 6}, 6), command("on_two", 2, {}, 8), command("second", 1, {5}, 7)});
  b.exchange({});
  b.compute({command("later", 1, {5}, 7)});
  return b;
}

// std::get throws if step i is not a compute step, and at() throws past the end, so a wrong step
// layout fails loudly.
const LoweredComputeCommand& compute_at(const LoweredTileProgram& program, std::size_t i) {
  return std::get<LoweredComputeCommand>(program.steps.at(i));
}

TEST(TileProgram, LowersEveryTileInPhaseOrder) {
  const ScheduleBuilder b = small_schedule();
  // The codegen variant adds no idle steps. Tile 1's four steps are therefore one exchange and
  // three kernels, and the transfer-free exchange of phase 2 adds nothing.
  const std::vector<LoweredTileProgram> programs = lower_tile_programs_for_codegen(b.schedule, c600());
  ASSERT_EQ(programs.size(), 4u);
  for (std::uint16_t t = 0; t < 4; ++t) EXPECT_EQ(programs[t].tile, t);

  const LoweredTileProgram& one = programs[1];
  ASSERT_EQ(one.steps.size(), 4u);
  const auto& exchange = std::get<LoweredExchangeStep>(one.steps[0]);
  EXPECT_EQ(exchange.phase, 0u);
  EXPECT_EQ(exchange.epoch, 0u);
  EXPECT_THAT(*exchange.program,
              ElementsAre(0x41800003, 0x641C0000, 0x64004640, 0x61894010, 0x40A00006, 0x43A00000));

  const LoweredComputeCommand& first = compute_at(one, 1);
  EXPECT_EQ(first.command->key->kernel, "first");
  EXPECT_EQ(first.phase, 1u);
  // operation equals the compute phase, 1. ordinal counts this tile's kernels within the phase, so
  // second gets 1 while on_two on tile 2 starts again at 0.
  EXPECT_EQ(first.operation, 1u);
  EXPECT_EQ(first.ordinal, 0u);
  EXPECT_THAT(first.input_addresses, ElementsAre(0x50040, 0x62000));  // staged copy, then home
  EXPECT_EQ(first.output_address, 0x62000u);
  const LoweredComputeCommand& second = compute_at(one, 2);
  EXPECT_EQ(second.command->key->kernel, "second");
  EXPECT_EQ(second.ordinal, 1u);
  // Two phases later the staged copy is forgotten: the home serves.
  const LoweredComputeCommand& later = compute_at(one, 3);
  EXPECT_EQ(later.phase, 3u);
  EXPECT_THAT(later.input_addresses, ElementsAre(0x61000));

  EXPECT_EQ(compute_at(programs[2], 1).ordinal, 0u);
  // A tile that takes no part gets the idle exchange program and nothing else.
  ASSERT_EQ(programs[3].steps.size(), 1u);
  EXPECT_EQ(*std::get<LoweredExchangeStep>(programs[3].steps[0]).program, kIdleWords);
}

TEST(TileProgram, IdleTilesShareOneUncountedIdleProgram) {
  const ScheduleBuilder b = small_schedule();
  const std::vector<LoweredTileProgram> programs = lower_tile_programs(b.schedule, c600());
  // Tiles 2 and 3 take no part in the exchange of phase 0.
  const ExchangeWords& two = std::get<LoweredExchangeStep>(programs[2].steps[0]).program;
  const ExchangeWords& three = std::get<LoweredExchangeStep>(programs[3].steps[0]).program;
  // Equal pointers: both idle tiles refer to one program rather than to copies.
  EXPECT_EQ(two.get(), three.get());
  EXPECT_EQ(*two, kIdleWords);
  // No reference count for the lowering threads to contend on.
  EXPECT_EQ(two.use_count(), 0);
}

TEST(TileProgram, OnlyThePreparationBuildsALowering) {
  // These traits are evaluated at compile time. They pin that a lowering cannot be built directly
  // from a schedule and an allocation index, nor by default.
  EXPECT_FALSE((std::is_constructible_v<TileProgramLowering, const Schedule&, AllocationIndex>));
  EXPECT_FALSE(std::is_default_constructible_v<TileProgramLowering>);
}

TEST(TileProgram, ManyStagedTensorsOnOneTile) {
  // Tile 1 receives 20 tensors at direct staging addresses in one phase.
  ScheduleBuilder b(2);
  std::vector<Transfer> transfers;
  for (std::uint32_t k = 0; k < 20; ++k) {
    // Tensor 100+k has its home at 0x60000+64k on tile 0 and lands at 0x50000+64k on tile 1.
    b.home(100 + k, 0, 0x60000 + 64 * k, 64);
    transfers.push_back(transfer(100 + k, 0, 1, 64, 0x50000 + 64 * k));
  }
  b.home(7, 1, 0x61000, 64);
  b.exchange(std::move(transfers));
  // The inputs are in an order unrelated to arrival. Tensor 110 maps to 0x50000 + 640 = 0x50280,
  // and tensor 7 has only its home.
  b.compute({command("gather", 1, {119, 100, 110, 7}, 7)});
  const std::vector<LoweredTileProgram> programs = lower_tile_programs_for_codegen(b.schedule, c600());
  EXPECT_THAT(compute_at(programs[1], 1).input_addresses,
              ElementsAre(0x50000 + 64 * 19, 0x50000, 0x50000 + 64 * 10, 0x61000));
}

TEST(TileProgram, IdleMarkersOnlyWhenProfiling) {
  const ScheduleBuilder b = small_schedule();
  // This lowering adds an idle step for each compute phase in which the tile runs nothing, so tile
  // 3 gets phases 1 and 3.
  const std::vector<LoweredTileProgram> programs = lower_tile_programs(b.schedule, c600());
  const LoweredTileProgram& three = programs[3];
  ASSERT_EQ(three.steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<LoweredExchangeStep>(three.steps[0]));
  const auto& idle1 = std::get<LoweredIdleStep>(three.steps[1]);
  EXPECT_EQ(idle1.phase, 1u);
  // The idle marker carries the operation number of the compute phase it stands in for.
  EXPECT_EQ(idle1.operation, 1u);
  EXPECT_EQ(std::get<LoweredIdleStep>(three.steps[2]).phase, 3u);
  // Tile 2 runs in phase 1 and idles in phase 3.
  ASSERT_EQ(programs[2].steps.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<LoweredIdleStep>(programs[2].steps[2]));
}

TEST(TileProgram, PreparationReportsItsCounts) {
  const ScheduleBuilder b = small_schedule();
  ipu_common::log::ScopedCapture capture;
  const TileProgramLowering prepared = prepare_tile_program_lowering(b.schedule, c600());
  const auto events = capture.find("prepared tile program lowering");
  ASSERT_EQ(events.size(), 1u);
  using ipu_common::log::FieldValue;
  // Four commands (first, on_two, second, later), one transfer with a direct staging address, four
  // phases and five home records.
  EXPECT_EQ(*events[0].field("commands"), FieldValue{std::uint64_t{4}});
  EXPECT_EQ(*events[0].field("direct_staging"), FieldValue{std::uint64_t{1}});
  EXPECT_EQ(*events[0].field("phases"), FieldValue{std::uint64_t{4}});
  EXPECT_EQ(*events[0].field("allocations"), FieldValue{std::uint64_t{5}});
  // Exchange phases 0 and 2 map to exchange indexes 0 and 1. Compute phases map to none.
  EXPECT_EQ(prepared.exchange_phase_of,
            (std::vector<std::optional<std::size_t>>{0, std::nullopt, 1, std::nullopt}));
  // The second exchange has no transfers and so no epochs.
  EXPECT_TRUE(prepared.exchange_phases[1].epochs.empty());
}

TEST(TileProgram, TileOutOfRangeIsRejected) {
  ScheduleBuilder b(1472);
  const TileProgramLowering prepared = prepare_tile_program_lowering(b.schedule, c600());
  // A 1472-tile schedule has valid tiles 0 to 1471.
  EXPECT_EQ(test::error_text<CompileError>([&] { prepared.lower(1472, false); }),
            "invalid graph: tile 1472 exceeds tile count 1472");
  // An empty schedule yields an empty program, even for the last valid tile.
  EXPECT_EQ(prepared.lower(1471, true).steps.size(), 0u);
}

TEST(TileProgram, UnresolvedOperandsAreMemoryErrors) {
  {
    // The output only has a staging record on the tile, no home.
    ScheduleBuilder b(4);
    b.home(5, 0, 0x60000, 8);
    // On tile 1, tensor 5's only record is staging, but the writer in phase 1 needs its home.
    b.staging(5, 1, 0x50000, 8, 0, 0, 2);
    b.exchange({transfer(5, 0, 1, 8)});
    b.compute({command("writer", 1, {}, 5)});
    EXPECT_EQ(
        test::error_text<CompileError>([&] { lower_tile_programs(b.schedule, c600()); }),
        "SRAM allocation failed: kernel writer output tensor 5 on tile 1 at phase 1 cannot be resolved: "
        "SRAM allocation failed: missing live home allocation for tensor 5 on tile 1 at phase 1; homes: "
        "none");
  }
  {
    ScheduleBuilder b(4);
    b.home(6, 3, 0x60000, 8);
    // Tensor 9 has no record anywhere. Input index 1 is the second listed input.
    b.compute({command("reader", 3, {6, 9}, 6)});
    EXPECT_EQ(
        test::error_text<CompileError>([&] { lower_tile_programs_for_codegen(b.schedule, c600()); }),
        "SRAM allocation failed: kernel reader input 1 tensor 9 on tile 3 at phase 0 cannot be resolved: "
        "SRAM allocation failed: missing live home allocation for tensor 9 on tile 3 at phase 0; homes: "
        "none");
  }
}

TEST(TileProgram, TilesBeyondTheTileCountAreRejected) {
  struct Case {
    std::vector<Transfer> transfers;
    std::uint16_t command_tile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, 5, "invalid graph: kernel stray tile 5 exceeds tile count 4"},
      // A destination without a direct staging address is checked too.
      {{transfer(6, 0, 6, 8)}, 0, "invalid graph: exchange destination tile 6 exceeds tile count 4"},
      {{transfer(6, 0, 6, 8, 0x50000)}, 0, "invalid graph: exchange destination tile 6 exceeds tile count 4"},
      {{transfer(6, 5, 1, 8, 0x50000)}, 0, "invalid graph: exchange source tile 5 exceeds tile count 4"},
      // The first offending tile in phase order is named.
      {{transfer(6, 0, 1, 8, 0x50000), transfer(6, 7, 2, 8, 0x50000)},
       9,
       "invalid graph: exchange source tile 7 exceeds tile count 4"},
  };
  for (const Case& c : cases) {
    ScheduleBuilder b(4);
    // Homes on tiles 5 and 7 lie beyond the 4-tile count, yet no case reports them. Each error
    // names a transfer tile or a command tile.
    for (std::uint16_t tile : {0, 5, 7}) b.home(6, tile, 0x60000, 8);
    b.staging(6, 6, 0x50000, 8, 0, 0, 2);  // where tile 6 would receive it
    b.home(8, c.command_tile, 0x61000, 8);
    // With no transfers no exchange phase is added, so the stray kernel runs in phase 0.
    if (!c.transfers.empty()) b.exchange(c.transfers);
    b.compute({command("stray", c.command_tile, {}, 8)});
    // Preparation and full lowering give the same message, so the check runs while preparing. In
    // the last case, source tile 7 in phase 0 is named before the kernel's tile 9 in phase 1.
    EXPECT_EQ(test::error_text<CompileError>([&] { prepare_tile_program_lowering(b.schedule, c600()); }),
              c.error);
    EXPECT_EQ(test::error_text<CompileError>([&] { lower_tile_programs(b.schedule, c600()); }), c.error);
  }
}

}  // namespace
}  // namespace ipu_compiler

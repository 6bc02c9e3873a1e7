/*
 * Tests how per-tile host plans come from static host phases: whether a tile takes part in a
 * phase, which program and data words it receives, and how build_tile_host_plans lays out shared
 * programs, data blocks and run descriptor tables from a region start. Expected words are rebuilt
 * with the exchange assembler rather than written out, so each check covers only the wrapping,
 * joining and placement done here. Failure cases cover unencodable descriptor fields, tiles
 * outside the pool and objects that would cross 2^32. The last test requires
 * build_all_tile_host_plans to agree with one build_tile_host_plans call per tile.
 */
#include "ipu_runtime/host_plan/tile_host_plans.hpp"

#include <gtest/gtest.h>

#include "host_plan_fixture.hpp"
#include "ipu_exchange/host_programs.hpp"

namespace ipu_runtime {
namespace {

using test::c600;
using test::logical_of;
using test::phase;
using test::thrown_error_text;
using test::to_host;
using test::to_tile;

// Bit 23 of descriptor word 1, which also carries the staged word count in bits 0 to 22 and the
// copy word count from bit 24; in these expectations it is set where the packet copy targets
// 0x50008 and clear where it targets 0x50000.
constexpr std::uint32_t kFlag23 = 1u << 23;

// Expected request data: the first two mask words the assembler yields for these targets, using
// the same 0x50000 request address the request-only program is built with below.
std::vector<std::uint32_t> masks_for(std::vector<std::uint16_t> targets) {
  const auto xreq = ipu_exchange::assemble_host_xreq_program_for_targets(targets, 0x50000);
  return {xreq.masks[0], xreq.masks[1]};
}

// Takes the first vector by value and appends to it, so an expectation reads as request masks
// first, then the tile's own packet words.
std::vector<std::uint32_t> joined(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tiles 1, 2, 3, 64, 65, 66, 67 and 128 receive 64 bytes each.
StaticHostPhase crowded_phase() {
  std::vector<StaticHostTransfer> transfers;
  for (const std::uint16_t t : {1, 2, 3, 64, 65, 66, 67, 128})
    transfers.push_back(to_tile(t, 0x50200, 4096, 64));
  // Putting several tiles behind the same request masks lets one phase cover a tile that only
  // serves, one that only owns and one that does both.
  return phase(std::move(transfers));
}

TEST(HostPhaseActivity, TilesServeTheTransferTilesOfTheirRequestMask) {
  const StaticHostPhase p = crowded_phase();
  EXPECT_TRUE(host_phase_is_active(0, p));   // serves 2, 64, 66, 128
  EXPECT_TRUE(host_phase_is_active(1, p));   // own, and serves 1, 3, 65, 67
  EXPECT_TRUE(host_phase_is_active(2, p));   // own only: bit 1 is masked out
  EXPECT_FALSE(host_phase_is_active(4, p));  // serves nobody here
  // An unrelated tile number gives false rather than an error.
  EXPECT_FALSE(host_phase_is_active(200, p));

  // A transfer tile above 4095 cannot be encoded: the request scan fails.
  const StaticHostPhase far = phase({to_tile(2, 0x50200, 4096, 64), to_tile(4096, 0x50200, 8192, 64)});
  // Tile 0's request scan meets the unencodable tile, and host_phase_is_active reports that as
  // inactive instead of throwing; tile 2 stays active through its own transfer.
  EXPECT_FALSE(host_phase_is_active(0, far));
  EXPECT_TRUE(host_phase_is_active(2, far));
  // Asking for the same tile's instructions surfaces the scan failure as a HostPacket exchange
  // error.
  EXPECT_EQ(test::exchange_error_of([&] { host_phase_instructions(0, far); }).kind(),
            ipu_exchange::ExchangeError::Kind::HostPacket);
}

TEST(HostPhaseInstructions, CombineOwnTransferAndRequestDuty) {
  const StaticHostPhase p = crowded_phase();
  // Built with the same tile, addresses and size as crowded_phase, so a mismatch can only come
  // from how host_phase_instructions wraps and joins these pieces.
  const auto own1 = ipu_exchange::assemble_host_to_tile_target_program(1, 0x50200, 4096, 64, 0x50008);
  const auto own2 = ipu_exchange::assemble_host_to_tile_target_program(2, 0x50200, 4096, 64, 0x50008);
  const auto xreq0 = ipu_exchange::assemble_host_xreq_program_for_targets(
      std::vector<std::uint16_t>{2, 64, 66, 128}, 0x50000);

  // Request-only duty: the wrapped request program, with data made of just the two masks.
  const HostPhaseInstructions request_only = host_phase_instructions(0, p);
  EXPECT_EQ(request_only.program, ipu_exchange::wrap_host_xreq_operation(0, xreq0.program));
  EXPECT_EQ(request_only.data, masks_for({2, 64, 66, 128}));

  // Both duties: a combined wrapper around the tile's own program that is given the request
  // address 0x50000, with data holding the masks ahead of the packet words.
  const HostPhaseInstructions both = host_phase_instructions(1, p);
  EXPECT_EQ(both.program, ipu_exchange::wrap_combined_host_operation(1, own1.program, 0x50000));
  EXPECT_EQ(both.data, joined(masks_for({1, 3, 65, 67}), own1.packet_words));

  const HostPhaseInstructions own_only = host_phase_instructions(2, p);
  EXPECT_EQ(own_only.program, ipu_exchange::wrap_host_target_operation(2, own2.program));
  EXPECT_EQ(own_only.data, own2.packet_words);

  // With no duty the program is a fixed three-word sequence and data is absent, not an empty
  // vector.
  const HostPhaseInstructions idle = host_phase_instructions(4, p);
  EXPECT_EQ(idle.program, (std::vector<std::uint32_t>{0x40C00001, 0x41800001, 0x43A00000}));
  EXPECT_EQ(idle.data, std::nullopt);

  const auto out =
      ipu_exchange::assemble_tile_to_host_target_program(6, 0x90000, 8192, 256, 0x50008, 0x50160);
  // The tile-to-host direction uses the same plain target wrapper as a tile that only receives.
  const HostPhaseInstructions send = host_phase_instructions(6, phase({to_host(6, 0x90000, 8192, 256)}));
  EXPECT_EQ(send.program, ipu_exchange::wrap_host_target_operation(6, out.program));
  EXPECT_EQ(send.data, out.packet_words);
}

TEST(TileHostPlans, ATileWithoutDutiesGetsOnlyTheIdleProgram) {
  const std::vector<StaticHostPhase> phases = {phase({to_tile(2, 0x50200, 4096, 64)}),
                                               phase({to_tile(2, 0x50200, 4096, 64)})};
  // The region start 0x60001 is not aligned; the idle program is placed at 0x60040, the first
  // 64-byte boundary above it, and its three words end at 0x6004C.
  const TileHostPlans plans =
      build_tile_host_plans(logical_of(4), c600(), HostPhaseSequence(phases), 0x60001);
  EXPECT_EQ(plans.idle_program_address, 0x60040u);
  EXPECT_EQ(plans.program_ranges, (std::vector<HostPlanRange>{{0x60040, 0x6004C}}));
  EXPECT_TRUE(plans.data_ranges.empty());
  // The tile has no duty in either phase, so both phases point at the idle program and get default
  // copies and references.
  EXPECT_EQ(plans.program_addresses, (std::vector<std::uint32_t>{0x60040, 0x60040}));
  EXPECT_EQ(plans.packet_copies, std::vector<HostPacketCopy>(2));
  EXPECT_EQ(plans.run_references, std::vector<HostRunReference>(2));
  EXPECT_EQ(plans.plan_end, 0x6004Cu);
}

TEST(TileHostPlans, ALayoutWithoutPhasesKeepsTheIdleRangeButEndsAtTheRegionStart) {
  // With no phases the idle range is still laid out, but plan_end stays at the region start
  // instead of moving past that range.
  const TileHostPlans plans = build_tile_host_plans(0, c600(), HostPhaseSequence(), 0x60040);
  EXPECT_EQ(plans.program_ranges, (std::vector<HostPlanRange>{{0x60040, 0x6004C}}));
  EXPECT_EQ(plans.plan_end, 0x60040u);
  EXPECT_TRUE(plans.program_addresses.empty() && plans.packet_copies.empty() && plans.run_references.empty());
}

TEST(TileHostPlans, ServeOnlyPhaseCopiesTheTwoMasksToTheRequestAddress) {
  const std::vector<StaticHostPhase> phases = {phase({to_tile(64, 0x50200, 4096, 64)})};
  // Logical tile 0 serves tile 64 only, so its one copy carries the two request masks to the
  // request address.
  const TileHostPlans plans = build_tile_host_plans(0, c600(), HostPhaseSequence(phases), 0x60000);
  ASSERT_EQ(plans.packet_copies.size(), 1u);
  const HostPacketCopy& copy = plans.packet_copies[0];
  EXPECT_EQ(copy.present, 1u);
  EXPECT_EQ(copy.destination, 0x50000u);
  EXPECT_EQ(copy.words, 2u);
  const auto words = host_run_descriptor_words(0, HostPhaseSequence(phases), plans.packet_copies);
  // No staging destination (0), word 1 holding only the copy count 2 from bit 24, then the copy
  // source.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 2u << 24, copy.source}));
  // The run table is the last data block, placed after the mask words.
  EXPECT_EQ(plans.run_references[0], (HostRunReference{1, plans.data_ranges.back().start}));
}

TEST(TileHostPlans, IdenticalProgramsDataAndTablesAreStoredOnce) {
  // Tile 2 (logical 1) receives two staged 4096-byte packets per segment.
  const auto staged = [](std::uint32_t destination) { return to_tile(2, 0x50180, 4096, 4096, destination); };
  const std::vector<StaticHostPhase> weights = {phase({staged(0x60000)}), phase({staged(0x61000)})};
  const std::vector<StaticHostPhase> inputs = weights;
  const HostPhaseSequence phases(weights, inputs, {});
  const TileHostPlans plans = build_tile_host_plans(1, c600(), phases, 0x70000);

  // One program, one data block, one six-word table for both runs: the input
  // segment starts a run of its own.
  EXPECT_EQ(plans.program_ranges.size(), 2u);
  ASSERT_EQ(plans.data_ranges.size(), 2u);
  const std::uint32_t table = plans.data_ranges[1].start;
  // 24 bytes are six words, three descriptor words for each of the run's two phases.
  EXPECT_EQ(plans.data_ranges[1].end - table, 24u);
  // The first phase of each segment points at the shared table; the second continues that run and
  // has no reference of its own.
  EXPECT_EQ(plans.run_references, (std::vector<HostRunReference>{{1, table}, {0, 0}, {1, table}, {0, 0}}));
  EXPECT_EQ(plans.plan_end, plans.data_ranges[1].end);

  // Word 1: 1024 staged words, packet words destination, 8 packet words.
  const std::uint32_t source = plans.packet_copies[0].source;
  // Both phases copy from the same data block, so both descriptors carry the same source.
  EXPECT_EQ(host_run_descriptor_words(2, phases.slice(0, 2), std::span(plans.packet_copies).first(2)),
            (std::vector<std::uint32_t>{0x60000, 1024 | kFlag23 | 8u << 24, source, 0x61000,
                                        1024 | kFlag23 | 8u << 24, source}));
  // Every phase's program address, idle included, is a multiple of 8.
  for (const std::uint32_t a : plans.program_addresses) EXPECT_EQ(a % 8, 0u);
}

TEST(TileHostPlans, RunsBreakAtNewProgramsAndInactivePhases) {
  const std::vector<StaticHostPhase> weights = {
      phase({to_tile(2, 0x50200, 4096, 64)}),   // run 1
      phase({to_tile(2, 0x50200, 4096, 128)}),  // another program: run 2
      phase({to_tile(4, 0x50200, 8192, 64)}),   // tile 2 sits out
      phase({to_tile(2, 0x50200, 4096, 128)}),  // run 3, same program as run 2
  };
  const TileHostPlans plans = build_tile_host_plans(1, c600(), HostPhaseSequence(weights), 0x70000);
  // Three ranges: idle, the 64-byte receive and the 128-byte receive, which phases 1 and 3 share.
  EXPECT_EQ(plans.program_ranges.size(), 3u);
  EXPECT_EQ(plans.program_addresses[1], plans.program_addresses[3]);
  EXPECT_EQ(plans.program_addresses[2], plans.idle_program_address);
  // The inactive phase gets the idle program and an empty copy.
  EXPECT_EQ(plans.packet_copies[2], HostPacketCopy{});
  EXPECT_EQ(plans.packet_copies[0].destination, 0x50008u);
  // Without staging the low count bits and word 0 are zero, so word 1 is just bit 23 plus the copy
  // word count.
  const std::uint32_t unstaged_word1 = kFlag23 | plans.packet_copies[0].words << 24;
  EXPECT_EQ(host_run_descriptor_words(2, HostPhaseSequence(weights).slice(0, 1),
                                      std::span(plans.packet_copies).first(1)),
            (std::vector<std::uint32_t>{0, unstaged_word1, plans.packet_copies[0].source}));
  // A reference is present at each run start: phase 0, phase 1 for its new program, and phase 3
  // after the inactive phase 2 broke the run.
  EXPECT_EQ(plans.run_references[0].present, 1u);
  EXPECT_EQ(plans.run_references[1].present, 1u);
  EXPECT_EQ(plans.run_references[2].present, 0u);
  EXPECT_EQ(plans.run_references[3].present, 1u);
  // Runs 2 and 3 have the same words: one table.
  EXPECT_EQ(plans.run_references[1].address, plans.run_references[3].address);
}

TEST(HostRunDescriptorWords, Failures) {
  const std::vector<StaticHostPhase> own = {phase({to_tile(2, 0x50200, 4096, 64)})};
  // A valid copy: present, source 0x70000, destination 0x50008, two words; each case below breaks
  // one rule.
  const HostPacketCopy good{1, 0x70000, 0x50008, 2};
  struct Case {
    const char* name;
    std::vector<StaticHostPhase> phases;
    std::vector<HostPacketCopy> copies;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"counts differ", own, {good, good}, "host run phase and packet counts differ"},
      {"inactive phase",
       {phase({to_tile(4, 0x50200, 4096, 64)})},
       {good},
       "inactive phase included in a static host run"},
      {"no packet copy", own, {HostPacketCopy{0, 0x70000, 0x50008, 2}}, "active host run has no packet copy"},
      {"256 data words",
       own,
       {HostPacketCopy{1, 0x70000, 0x50008, 256}},
       "host descriptor copy count exceeds packed field"},
      {"staged copy too large",
       {phase({to_tile(2, 0x50200, 4096, 0x2000000, 0x60000)})},
       {good},
       "host descriptor copy count exceeds packed field"},
      {"destination",
       own,
       {HostPacketCopy{1, 0x70000, 0x50004, 2}},
       "host packet destination is not encodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown_error_text<RuntimeError>(
                  [&] { host_run_descriptor_words(2, HostPhaseSequence(c.phases), c.copies); }),
              c.message);
  }
  // The largest encodable fields.
  const std::vector<StaticHostPhase> largest = {phase({to_tile(2, 0x50200, 4096, 0x1FFFFFC, 0x60000)})};
  // The largest fields accepted: 0x1FFFFFC bytes staged are 0x7FFFFF words, filling bits 0 to 22,
  // and 255 copy words fill bits 24 to 31, giving 0xFF7FFFFF; the 0x2000000-byte case above would
  // need bit 23 and the 256-word case a ninth bit.
  const auto words = host_run_descriptor_words(2, HostPhaseSequence(largest),
                                               std::vector{HostPacketCopy{1, 0x70000, 0x50000, 255}});
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x60000, 0xFF7FFFFF, 0x70000}));
}

TEST(TileHostPlans, Failures) {
  const std::vector<StaticHostPhase> phases = {phase({to_tile(2, 0x50200, 4096, 64)})};
  // Logical tile 1472 is rejected as a Tile exchange error that carries the tile number.
  const auto tile_error = test::exchange_error_of(
      [&] { build_tile_host_plans(1472, c600(), HostPhaseSequence(phases), 0x60000); });
  EXPECT_EQ(tile_error.kind(), ipu_exchange::ExchangeError::Kind::Tile);
  EXPECT_EQ(tile_error.value(), 1472u);
  // Near the top of the address space, whichever object crosses 2^32 fails:
  // the 14-word program of a 4096-byte receive, the packet words after an
  // 11-word program, the table after a request-only program and its masks.
  struct Case {
    std::uint16_t logical_tile;
    StaticHostTransfer transfer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, to_tile(2, 0x50200, 4096, 4096), "static host plan address overflow"},
      {1, to_tile(2, 0x50200, 4096, 64), "static host packet address overflow"},
      {0, to_tile(64, 0x50200, 4096, 64), "static host run descriptor address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<StaticHostPhase> top = {phase({c.transfer})};
    // A region start of 0xFFFFFFC0 leaves only 64 bytes below 2^32, so each case fails on the
    // first object that no longer fits.
    EXPECT_EQ(thrown_error_text<RuntimeError>(
                  [&] { build_tile_host_plans(c.logical_tile, c600(), HostPhaseSequence(top), 0xFFFFFFC0); }),
              c.message);
  }
  // The same plans fit when the region leaves room for them.
  EXPECT_NO_THROW(build_tile_host_plans(1, c600(), HostPhaseSequence(phases), 0xFFFFF000));
}

TEST(TileHostPlans, AllTilesOnThePoolMatchOneByOne) {
  const std::vector<StaticHostPhase> phases = {crowded_phase(), phase({to_host(128, 0x90000, 8192, 256)})};
  std::vector<std::uint32_t> starts;
  // One hundred starts 8 bytes apart; the plans may overlap, since only agreement between the
  // batch call and the single-tile call is checked.
  for (std::uint32_t i = 0; i < 100; ++i) starts.push_back(0x60000 + 8 * i);
  const auto all = build_all_tile_host_plans(c600(), HostPhaseSequence(phases), starts);
  ASSERT_EQ(all.size(), starts.size());
  for (std::uint16_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(all[i], build_tile_host_plans(i, c600(), HostPhaseSequence(phases), starts[i])) << i;
  }
}

}  // namespace
}  // namespace ipu_runtime

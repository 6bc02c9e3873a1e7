/*
 * Drives exchange lowering over small schedules built with ScheduleBuilder on the C600 topology.
 * The tests check per-tile exchange programs, costs, recorded groups and error texts. lower builds
 * an AllocationIndex from the schedule's records, so source and staging addresses come from
 * allocation records unless a transfer names its own staging address. The cases cover one lowered
 * entry per exchange phase, sends from one tile split into timed waves, reuse of identical phases,
 * relays that wait for their delivery, and transfer validation.
 */
#include "ipu_compiler/lowering/exchange_lowering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ipu_common/log.hpp"
#include "lowering_fixture.hpp"

namespace ipu_compiler {
namespace {

using test::ScheduleBuilder;
using test::transfer;
using ::testing::ElementsAre;
using Words = std::vector<std::uint32_t>;

using test::c600;

// record_groups keeps each group's sender and receiver words, and, as the cache test shows, it
// also stops identical phases from being reused.
std::vector<LoweredExchangePhase> lower(const Schedule& schedule, bool record_groups = false) {
  const AllocationIndex index(schedule.allocations.records());
  return lower_exchanges_with_index(schedule, c600(), index, record_groups);
}

// Returns the words of the first epoch's program for the tile. It uses at, so a missing epoch
// throws instead of reading past the end.
Words plan(const LoweredExchangePhase& phase, std::uint16_t tile) {
  return *phase.epochs.at(0).programs->at(tile);
}

// The source address in the first send word of a program.
std::uint32_t send_address(const ipu_exchange::NineWordProgram& program) {
  // A send word matches 0x78000000 in its top five bits, and bits 3 to 20 hold a word address that
  // is shifted left by 2 to give bytes. For 0x782C0001, (w >> 3) & 0x3FFFF is 0x18000, and 0x18000
  // << 2 is 0x60000, tensor 5's home.
  for (std::uint32_t w : program) {
    if ((w & 0xF8000000) == 0x78000000) return ((w >> 3) & 0x3FFFF) << 2;
  }
  // Returns 0 when the program holds no send word.
  return 0;
}

// Tensor 5 (8 bytes) lives on tile 0 at 0x60000 and goes to tile 1 at 0x50040.
Schedule eight_byte_copy() {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  b.exchange({transfer(5, 0, 1, 8, 0x50040)});
  return b.schedule;
}

TEST(ExchangeLowering, PhaseWithoutTransfersHasNoEpochs) {
  ScheduleBuilder b(4);
  b.compute({});
  b.exchange({});
  const auto phases = lower(b.schedule);
  ASSERT_EQ(phases.size(), 1u);
  // Only exchange phases are lowered: compute phase 0 yields no entry, and the empty exchange at
  // index 1 gives no epochs and zero cost.
  EXPECT_EQ(phases[0].phase, 1u);
  EXPECT_TRUE(phases[0].epochs.empty());
  EXPECT_EQ(phases[0].cost, (ExchangeCost{0, 0, 0}));
}

TEST(ExchangeLowering, EightByteCopyBecomesPointToPointPlans) {
  const auto phases = lower(eight_byte_copy());
  ASSERT_EQ(phases.size(), 1u);
  // words is 2 for these 8 bytes. The two programs belong to sender tile 0 and receiver tile 1.
  EXPECT_EQ(phases[0].cost, (ExchangeCost{172, 2, 1}));
  ASSERT_EQ(phases[0].epochs.size(), 1u);
  EXPECT_EQ(phases[0].epochs[0].cost, phases[0].cost);
  EXPECT_EQ(phases[0].epochs[0].programs->size(), 2u);
  EXPECT_THAT(plan(phases[0], 0), ElementsAre(0x41800003, 0x40A0008B, 0x782C0001, 0x40A0001D, 0x43A00000));
  // The receiver's fourth word keeps 0x10 in its low 13 bits, the destination's word offset
  // (0x50040 - 0x50000) / 4.
  EXPECT_THAT(plan(phases[0], 1),
              ElementsAre(0x41800003, 0x641C0000, 0x64004640, 0x61894010, 0x40A00006, 0x43A00000));
}

TEST(ExchangeLowering, RecordsGroupsOnRequest) {
  const auto phases = lower(eight_byte_copy(), true);
  const auto& groups = phases[0].epochs[0].groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].source, 0);
  EXPECT_THAT(groups[0].destinations, ElementsAre(1));
  EXPECT_EQ(groups[0].bytes, 8u);
  EXPECT_EQ(groups[0].tensor, TensorId{5});
  // The recorded words are those in the plans above: sender[2] is tile 0's send word and
  // receivers[0][3] is tile 1's fourth word. Without the flag, the group list stays empty.
  EXPECT_EQ(groups[0].sender[2], 0x782C0001u);
  EXPECT_EQ(groups[0].receivers[0][3], 0x61894010u);
  EXPECT_TRUE(lower(eight_byte_copy())[0].epochs[0].groups.empty());
}

TEST(ExchangeLowering, SplitRemainderOfTwoBytesIsNotWholeWords) {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 16594);
  b.exchange({transfer(5, 0, 1, 16594, 0x50000)});
  // The 16594 bytes are split into a 16592-byte piece and a 2-byte piece, and 2 bytes is not a
  // whole word.
  EXPECT_EQ(test::error_text<CompileError>([&] { lower(b.schedule); }),
            "invalid graph: tensor 5 exchange size is not whole words");
}

TEST(ExchangeLowering, LaterWavesUseShiftedMulticastPrograms) {
  // Both copies leave tile 0, so they run in two waves.
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  b.home(6, 0, 0x61000, 8);
  b.exchange({transfer(5, 0, 1, 8, 0x50000), transfer(6, 0, 2, 8, 0x50000)});
  const auto phases = lower(b.schedule, true);
  const auto& groups = phases[0].epochs[0].groups;
  ASSERT_EQ(groups.size(), 2u);
  // The first wave is the point-to-point copy of 172 cycles.
  EXPECT_EQ(groups[0].sender[1], 0x40A0008Bu);
  // The second starts at cycle 173: its programs open with that delay.
  EXPECT_EQ(groups[1].sender[1], 0x40A00000u | (173 - 1));
  EXPECT_EQ(groups[1].receivers[0][1], 0x40A00000u | (173 - 1));
  // Every plan of the phase lasts the whole phase.
  for (const auto& [tile, words] : *phases[0].epochs[0].programs) {
    EXPECT_EQ(ipu_exchange::plan_event_cycles(*words), phases[0].cost.cycles) << tile;
  }
  EXPECT_GT(phases[0].cost.cycles, 173u);
  // Two 8-byte copies at 2 words each give 4.
  EXPECT_EQ(phases[0].cost.words, 4u);
}

TEST(ExchangeLowering, IdenticalPhasesAreLoweredOnce) {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  b.exchange({transfer(5, 0, 1, 8, 0x50040)});
  b.compute({});
  b.exchange({transfer(5, 0, 1, 8, 0x50040)});
  // Phase 2 repeats phase 0 exactly and reuses it, while phase 3 sends to tile 2 instead. That
  // gives 1 hit, 2 misses and 3 launches.
  b.exchange({transfer(5, 0, 2, 8, 0x50040)});
  {
    // The capture sees log events only inside this block, so each block reads just its own
    // lowering.
    ipu_common::log::ScopedCapture capture;
    const auto phases = lower(b.schedule);
    ASSERT_EQ(phases.size(), 3u);
    EXPECT_EQ(phases[1].phase, 2u);
    EXPECT_EQ(plan(phases[0], 1), plan(phases[1], 1));
    EXPECT_EQ(phases[0].cost, phases[1].cost);
    const auto events = capture.find("lowered exchange schedule");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("phase_cache_hits"), ipu_common::log::FieldValue{std::uint64_t{1}});
    EXPECT_EQ(*events[0].field("phase_cache_misses"), ipu_common::log::FieldValue{std::uint64_t{2}});
    EXPECT_EQ(*events[0].field("launches"), ipu_common::log::FieldValue{std::uint64_t{3}});
  }
  {
    ipu_common::log::ScopedCapture capture;
    // With record_groups set, no phase is reused, so all 3 phases miss.
    lower(b.schedule, true);
    const auto events = capture.find("lowered exchange schedule");
    EXPECT_EQ(*events[0].field("phase_cache_hits"), ipu_common::log::FieldValue{std::uint64_t{0}});
    EXPECT_EQ(*events[0].field("phase_cache_misses"), ipu_common::log::FieldValue{std::uint64_t{3}});
  }
}

TEST(ExchangeLowering, SourceAddressesFollowStagingAndRelays) {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  // Phase 0 stages tensor 5 on tile 1 (staging record live 0..3); phase 2 sends it on from there.
  b.staging(5, 1, 0x50100, 8, 0, 0, 3);
  // The transfer names no staging address, so its destination comes from the staging record at
  // 0x50100.
  b.exchange({transfer(5, 0, 1, 8)});
  b.compute({});
  // Phase 2: tile 1 sends the staged copy to tile 2 (direct), tile 2 relays it to tile 3.
  b.exchange({transfer(5, 1, 2, 8, 0x50200), transfer(5, 2, 3, 8, 0x50300)});
  const auto phases = lower(b.schedule, true);
  ASSERT_EQ(phases.size(), 2u);
  const auto& first = phases[0].epochs[0].groups;
  // The low 13 bits of the receiver word give the word offset from 0x50000: (0x50100 - 0x50000) /
  // 4 = 0x40.
  EXPECT_EQ(first[0].receivers[0][3] & 0x1FFF, (0x50100u - 0x50000) / 4);
  const auto& second = phases[1].epochs[0].groups;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].source, 1);  // the relay waits for its delivery
  EXPECT_EQ(second[1].source, 2);
  EXPECT_EQ(send_address(second[0].sender), 0x50100u);
  // The relay from tile 2 reads 0x50200, the address its own delivery wrote in this phase.
  EXPECT_EQ(send_address(second[1].sender), 0x50200u);
}

TEST(ExchangeLowering, RelayFromAStagingRecordOfTheSamePhase) {
  ScheduleBuilder b(4);
  b.home(5, 0, 0x60000, 8);
  // This staging record covers phase 0 only (0..1), and the relay in that same phase reads 0x50100
  // from it after tile 0's delivery.
  b.staging(5, 1, 0x50100, 8, 0, 0, 1);
  b.exchange({transfer(5, 0, 1, 8), transfer(5, 1, 2, 8, 0x50200)});
  const auto phases = lower(b.schedule, true);
  const auto& groups = phases[0].epochs[0].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].source, 0);
  EXPECT_EQ(groups[1].source, 1);
  EXPECT_EQ(send_address(groups[1].sender), 0x50100u);
}

TEST(ExchangeLowering, RelayThroughATileWhoseHomeHasEndedWaitsForItsDelivery) {
  // Tensor 5 had a home on tile 1 that ended with phase 0; in phase 1 it
  // reaches tile 1 from tile 3 and is sent on from there to tile 2. The relay
  // has the lower source tile and so the lower colour, yet must run second.
  ScheduleBuilder b(4);
  b.home(5, 3, 0x60000, 8);
  // This home on tile 1 lives 0..1, so it has ended by the exchange at phase 1.
  b.home(5, 1, 0x61000, 8, 0, 1);
  b.compute({});
  b.exchange({transfer(5, 1, 2, 8, 0x50100), transfer(5, 3, 1, 8, 0x50000)});
  const auto phases = lower(b.schedule, true);
  const auto& groups = phases[0].epochs[0].groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].source, 3);
  EXPECT_EQ(groups[1].source, 1);
  // The relay sends from 0x50000, the address its delivery wrote, not from the ended home at
  // 0x61000.
  EXPECT_EQ(send_address(groups[1].sender), 0x50000u);
}

TEST(ExchangeLowering, TransferValidation) {
  struct Case {
    std::vector<Transfer> transfers;
    const char* error;
  };
  // The cases in order are: equal source and destination, zero bytes, an unaligned staging
  // address, and 0xFFFFFFFC plus 8 bytes wrapping 32 bits. Next, tensor 5 is sent to tile 1 from
  // two tiles, and then tensor 5 at 0x50000..0x50008 overlaps tensor 6 at 0x50004 on tile 1. The
  // no-error cases show that regions meeting at an end do not overlap, and that equal addresses on
  // different tiles are accepted.
  const std::vector<Case> cases = {
      {{transfer(5, 1, 1, 8)}, "invalid graph: invalid exchange transfer"},
      {{transfer(5, 0, 1, 0)}, "invalid graph: invalid exchange transfer"},
      {{transfer(5, 0, 1, 8, 0x50002)}, "invalid graph: exchange staging address is not word aligned"},
      {{transfer(5, 0, 1, 8, 0xFFFFFFFC)}, "SRAM allocation failed: exchange staging address overflow"},
      {{transfer(5, 0, 1, 8), transfer(5, 2, 1, 8)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{transfer(5, 0, 1, 8, 0x50000), transfer(6, 0, 1, 8, 0x50004)},
       "SRAM allocation failed: direct exchange staging regions overlap on one tile"},
      {{transfer(5, 0, 1, 8, 0x50000), transfer(6, 0, 1, 8, 0x50008), transfer(6, 0, 2, 8, 0x50004)},
       "no error"},
      // Out of tile order: regions are compared per tile whatever the order.
      {{transfer(7, 0, 2, 8, 0x50000), transfer(5, 0, 1, 8, 0x50008), transfer(6, 0, 1, 8, 0x50004)},
       "SRAM allocation failed: direct exchange staging regions overlap on one tile"},
      {{transfer(7, 0, 2, 8, 0x50000), transfer(5, 0, 1, 8, 0x50008), transfer(6, 0, 1, 8, 0x50000)},
       "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::error_text<CompileError>([&] { validate_transfers(c.transfers); }), c.error);
  }
}

TEST(ExchangeLowering, LoweringErrors) {
  struct Case {
    const char* name;
    std::function<void(ScheduleBuilder&)> setup;
    const char* error;
  };
  // In the source case, tensor 5's home on tile 2 ends at 1, so the exchange at phase 1 finds no
  // source, and the message lists the tensor's homes and producers. In the phase-order case, phase
  // 0 fails while its programs are built and phase 1 would fail validation, but phase 0's error is
  // the one reported.
  const std::vector<Case> cases = {
      {"topology", [](ScheduleBuilder& b) { b.schedule.tile_count = 1473; },
       "invalid graph: exchange topology has too few tiles"},
      {"source",
       [](ScheduleBuilder& b) {
         b.home(5, 2, 0x60000, 8, 0, 1);
         b.compute({test::command("producer", 2, {}, 5)});
         b.exchange({transfer(5, 2, 1, 8, 0x50000)});
       },
       "SRAM allocation failed: missing source allocation for tensor 5 on tile 2 at phase 1; "
       "homes: 0x60000/0..1/Home; producers: 0/producer"},
      {"staging",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 8);
         b.exchange({transfer(5, 0, 1, 8)});
       },
       "SRAM allocation failed: missing staging address for tensor 5 on tile 1"},
      {"first failure in phase order",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 16594);
         b.exchange({transfer(5, 0, 1, 16594, 0x50000)});  // fails while its programs are built
         b.exchange({transfer(6, 2, 2, 8)});               // fails in validation
       },
       "invalid graph: tensor 5 exchange size is not whole words"},
      {"encoder",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 8);
         b.exchange({transfer(5, 0, 1, 8, 0x58000)});
       },
       "exchange lowering failed: tile address 0x58000 is not encodable"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh four-tile builder.
    ScheduleBuilder b(4);
    c.setup(b);
    EXPECT_EQ(test::error_text<CompileError>([&] { lower(b.schedule); }), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ipu_compiler

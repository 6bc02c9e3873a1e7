// Tile diagnostics: context states, debug-instruction reads and stopping a
// context around them, against the emulated card's debug blocks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver/tile_exception.hpp"

namespace ipu_driver::testing {
namespace {

using Kind = DriverError::Kind;
using namespace std::chrono_literals;

// Address of a tile's debug block. The expected offsets below step by 64 per tile from 0x30000.
constexpr std::uint32_t block(std::uint32_t tile) { return kTileDebugBase + kTileDebugStride * tile; }

class TileDebugTest : public CardTest {
 protected:
  Device device = open_device();
  // Tile 17 of the emulated card, which the fixture tests drive and inspect directly.
  emulated_card::TileState& tile = card->tile(17);
};

// The exception code is bits 4..7 of the status; the other bits are ignored. 0x80 gives 8,
// InvalidAddr; 0x6F gives 6, Conflict; 0xFFFFFF0F gives 0, None. The name function and the fmt
// formatter must give the same text.
TEST(TileException, FromStatusTakesBitsFourToSeven) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0x80, "TEXCPT_INVALID_ADDR"},  {0x10, "TEXCPT_RBRK"},   {0xFFFFFF0F, "TEXCPT_NONE"},
      {0x6F, "TEXCPT_CONFLICT"},      {0xF0, "TEXCPT_IBRK"},   {0xE0, "TEXCPT_MEMERR"},
      {0xC0, "TEXCPT_INVALID_INSTR"}, {0x70, "TEXCPT_EXCONF"},
  };
  for (auto [status, name] : cases) {
    EXPECT_EQ(tile_exception_name(tile_exception_from_status(status)), name) << status;
    EXPECT_EQ(fmt::format("{}", tile_exception_from_status(status)), name);
  }
}

// A trapped context reads as state 3, a running one as 1, and an untouched one as 0. Context 16
// gives the same state as context 0, since 2 bits per context make a shift of 32, taken as 0.
TEST_F(TileDebugTest, ContextStates) {
  tile.trap(0, 0, 0);
  tile.run(1);
  EXPECT_EQ(device.tile_context_state(17, 0), 3u);
  EXPECT_EQ(device.tile_context_state(17, 1), 1u);
  EXPECT_EQ(device.tile_context_state(17, 2), 0u);
  EXPECT_EQ(device.tile_context_state(17, 16), 3u);  // the shift is taken modulo 32
  EXPECT_EQ(device.tile_context_state(900, 0), 0u);  // a tile the card never saw
}

// For tile 5120 the block begins at 0x30000 + 64*5120 = 0x80000, the first offset the register
// rule refuses. Each call names the first register it would touch. Nothing is written, and the
// card creates no tile besides 17.
TEST_F(TileDebugTest, TileBeyondTheDebugBlocksIsRefusedBeforeAnyAccess) {
  card->clear_journals();
  const std::pair<std::function<void()>, std::uint32_t> cases[] = {
      {[&] { device.tile_context_state(5120, 0); }, 0x30000},
      {[&] { device.execute_tile_instruction(5120, 0, 0); }, 0x30024},
      {[&] { device.read_tile_context_status(5120, 0); }, 0x30004},
      {[&] { device.read_tile_program_counter(5120, 0); }, 0x30004},
      {[&] { device.read_tile_m_register(5120, 0, 0); }, 0x30004},
      {[&] { device.read_tile_word_in_context(5120, 0, 0x4C000); }, 0x3001C},
      {[&] { device.read_tile_word(5120, 0x4C000); }, 0x30004},
      {[&] { device.read_tile_word_from_inactive_context(5120, 1, 0x4C000); }, 0x30004},
  };
  for (const auto& [action, base] : cases) {
    expect_driver_error(action, Kind::Invalid,
                        fmt::format("invalid device data: configuration offset 0x{:x}", base + 64 * 5120));
  }
  EXPECT_TRUE(card->write_journal().empty());
  EXPECT_EQ(card->tile_count(), 1u);
}

// A trapped supervisor is already stopped, so its status, program counter and M register are read
// with no writes to the stop-request or resume registers.
TEST_F(TileDebugTest, TrappedSupervisorIsReadWithoutStopping) {
  tile.trap(0, 0x80, 0x4C6A0);
  tile.contexts[0].m[5] = 0x1234;
  card->clear_journals();
  const std::uint32_t status = device.read_tile_context_status(17, 0);
  EXPECT_EQ(tile_exception_from_status(status), TileException::InvalidAddr);
  EXPECT_EQ(device.read_tile_program_counter(17, 0), 0x4C6A0u);
  EXPECT_EQ(device.read_tile_m_register(17, 0, 5), 0x1234u);
  for (const auto& write : card->write_journal()) {
    EXPECT_NE(write.offset, block(17) + kTileStopRequests);
    EXPECT_NE(write.offset, block(17) + kTileResume);
  }
}

// Running context 2 must be stopped for the read and then resumed (state back to 1). The stop bit
// 0x10, set beforehand for context 4, must survive.
TEST_F(TileDebugTest, RunningContextIsStoppedForTheReadAndResumed) {
  tile.run(2);
  tile.contexts[2].program_counter = 0x50010;
  tile.stop_requests = 0x10;  // another context's request stays as it was
  EXPECT_EQ(device.read_tile_program_counter(17, 2), 0x50010u);
  EXPECT_EQ(device.tile_context_state(17, 2), 1u);
  EXPECT_EQ(card->register_value(block(17) + kTileStopRequests), 0x10u);
}

// The host's own stop on context 3 must outlast the read: no resume is written, and the state
// stays 3. Status 0x50 has 5 in bits 4..7, which decodes as Fp.
TEST_F(TileDebugTest, ContextTheHostStoppedStaysStopped) {
  tile.run(3);
  device.write_config(block(17) + kTileStopRequests, 1u << 3);
  ASSERT_EQ(device.tile_context_state(17, 3), 3u);
  card->clear_journals();
  tile.contexts[3].status = 0x50;
  EXPECT_EQ(tile_exception_from_status(device.read_tile_worker_status(17, 3)), TileException::Fp);
  EXPECT_EQ(device.tile_context_state(17, 3), 3u);
  for (const auto& write : card->write_journal()) EXPECT_NE(write.offset, block(17) + kTileResume);
}

// The stop wait busy-polls, with no sleeps, for at least 100 ms. On timeout the stop request for
// context 0 is left set.
TEST_F(TileDebugTest, ContextThatNeverStops) {
  tile.run(0);
  card->faults().tiles_never_stop.insert(17);
  expect_driver_error([&] { device.read_tile_program_counter(17, 0); }, Kind::Timeout,
                      "device timeout: stopping tile context");
  EXPECT_GE(card->clock().elapsed(), 100ms);
  EXPECT_EQ(card->clock().sleeps(), 0u);                               // busy-polled
  EXPECT_EQ(card->register_value(block(17) + kTileStopRequests), 1u);  // the request stays
}

// An instruction that never completes times out within 100..200 ms. The context is still resumed
// and its stop request cleared.
TEST_F(TileDebugTest, InstructionThatNeverCompletesTimesOutAndTheContextIsResumed) {
  tile.run(1);
  card->faults().tiles_never_complete.insert(17);
  expect_driver_error([&] { device.read_tile_context_status(17, 1); }, Kind::Timeout,
                      "device timeout: TDI instruction");
  EXPECT_GE(card->clock().elapsed(), 100ms);
  EXPECT_LT(card->clock().elapsed(), 200ms);
  EXPECT_EQ(device.tile_context_state(17, 1), 1u);
  EXPECT_EQ(card->register_value(block(17) + kTileStopRequests), 0u);
}

// A failed instruction reports its status in hex. A running context sent an instruction without
// being stopped first gets status 2 from the card.
TEST_F(TileDebugTest, InstructionErrorNamesTheStatus) {
  tile.trap(0, 0, 0);
  card->faults().debug_status_errors[17] = 5;
  expect_driver_error([&] { device.read_tile_program_counter(17, 0); }, Kind::Invalid,
                      "invalid device data: TDI instruction failed with status 0x5");
  // A running context is refused by the card itself when not stopped first.
  card->faults().debug_status_errors.clear();
  tile.run(4);
  expect_driver_error([&] { device.execute_tile_instruction(17, 4, 0x43008070); }, Kind::Invalid,
                      "invalid device data: TDI instruction failed with status 0x2");
}

// Context 7 is out of range. Worker status and inactive reads refuse context 0. M register 16 is
// out of range. Among the addresses, 0xE8000 is above memory, 0x4C002 is unaligned, and 0x4BFFC is
// below 0x4C000.
TEST_F(TileDebugTest, ArgumentChecks) {
  expect_driver_error([&] { device.read_tile_context_status(17, 7); }, Kind::Invalid,
                      "invalid device data: tile context out of range");
  expect_driver_error([&] { device.read_tile_worker_status(17, 0); }, Kind::Invalid,
                      "invalid device data: worker status requires a worker context");
  expect_driver_error([&] { device.read_tile_m_register(17, 0, 16); }, Kind::Invalid,
                      "invalid device data: M register index out of range");
  expect_driver_error([&] { device.read_tile_word_from_inactive_context(17, 0, 0x4C000); }, Kind::Invalid,
                      "invalid device data: inactive SRAM diagnostic requires a worker context");
  for (std::uint32_t address : {0xE8000u, 0x4C002u, 0x4BFFCu}) {
    expect_driver_error([&] { device.read_tile_word(17, address); }, Kind::Invalid,
                        fmt::format("invalid device data: invalid tile memory address 0x{:x}", address));
  }
}

// 0xE7FFC is the highest word read here. Because context 0 is trapped, the first write of the read
// goes straight to the data register, with no stop first.
TEST_F(TileDebugTest, MemoryWords) {
  tile.memory.write_word(0xE7FFC, 0xCAFEF00D);
  tile.memory.write_word(0x4C000, 0x11223344);
  tile.trap(0, 0, 0);
  card->clear_journals();
  EXPECT_EQ(device.read_tile_word(17, 0xE7FFC), 0xCAFEF00Du);
  EXPECT_EQ(card->write_journal().front().offset, block(17) + kTileDebugData);  // read at once

  // An inactive worker is read without stopping; a running supervisor is
  // stopped around the read and resumed.
  EXPECT_EQ(device.read_tile_word_from_inactive_context(17, 1, 0x4C000), 0x11223344u);
  tile.run(0);
  EXPECT_EQ(device.read_tile_word(17, 0x4C000), 0x11223344u);
  EXPECT_EQ(device.tile_context_state(17, 0), 1u);
}

// Every supervisor of a full card stalled at a trap: each one's state,
// exception and program counter read back, and the card only holds the
// tiles that were touched.
TEST_F(CardTest, DiagnosticsOfStalledTiles) {
  Device device = open_device();
  // Every tile traps context 0. Odd tiles get status 0x60, read back as Conflict; even tiles get
  // 0x80, read back as InvalidAddr. Each program counter is 0x4C000 + 4*t.
  for (std::uint16_t t = 0; t < 1472; ++t) card->tile(t).trap(0, t % 2 ? 0x60 : 0x80, 0x4C000 + 4u * t);
  // Every 97th tile is checked: 0, 97, ..., 1455, which is 16 tiles.
  for (std::uint16_t t = 0; t < 1472; t += 97) {
    ASSERT_EQ(device.tile_context_state(t, 0), 3u);
    const auto exception = tile_exception_from_status(device.read_tile_context_status(t, 0));
    EXPECT_EQ(exception, t % 2 ? TileException::Conflict : TileException::InvalidAddr);
    EXPECT_EQ(device.read_tile_program_counter(t, 0), 0x4C000 + 4u * t);
  }
  // All 1472 tiles exist only because the trap loop touched each one.
  EXPECT_EQ(card->tile_count(), 1472u);
}

}  // namespace
}  // namespace ipu_driver::testing

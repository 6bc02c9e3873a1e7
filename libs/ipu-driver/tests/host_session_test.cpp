// The host exchange session against the emulated card's phase engine.
#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "emulated_card/device_program.hpp"
#include "ipu_driver/host_session.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver_testing/application_fixture.hpp"

namespace ipu_driver::testing {
namespace {

using Kind = DriverError::Kind;
using ipu_package::Binding;
using ipu_package::HostSlice;

// Deterministic bytes per seed; the i / 251 term breaks the 256-byte period of i * 7, so a slice
// copied to a wrong offset is unlikely to match by accident.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed * 29 + i * 7 + i / 251);
  return out;
}

// Three tiles; inputs and outputs whose slices pair up (same tile, same
// length, same host offset), so the tiles' compute can turn each input
// slice into its output slice. Tile 3 holds 10000 bytes: three batches.
ipu_package::Application streaming_application(std::uint32_t invocations) {
  // An empty application from the fixture, then tiles 1, 3 and 5 with 64 code bytes each.
  auto app = tiled_application(0);
  for (std::uint32_t t : {1u, 3u, 5u}) add_tile(app, t, 64);
  // Host layout of the inputs: image covers bytes 0 to 10100 (100 on tile 1, 10000 on tile 3) and
  // mask follows at 10100, for 14196 in all; tile 3's 10000 bytes cut into 4096, 4096 and 1808
  // give the three batches.
  app.inputs = {
      Binding{"image", "f16", {}, {HostSlice{0, 100, 1, 0x70000}, HostSlice{100, 10000, 3, 0x70000}}},
      Binding{"mask", "u32", {}, {HostSlice{0, 4096, 5, 0x80000}}}};
  app.outputs = {
      Binding{"pooled", "f16", {}, {HostSlice{0, 100, 1, 0x90000}, HostSlice{100, 10000, 3, 0x90000}}},
      Binding{"runtime-completion", "u32", {}, {HostSlice{0, 4096, 5, 0xA0000}}}};
  // Weights come to 5000 + 8 = 5008 host bytes; tile 1's 5000 bytes need two packets, so
  // initialize gets two batches.
  app.weights = {Binding{"w", "f16", {}, {HostSlice{0, 5000, 1, 0xB0000}, HostSlice{5000, 8, 5, 0xB0000}}}};
  app.host_exchange = plan_exchange(app, invocations);
  return app;
}

// The tiles' compute: every output slice gets its paired input bytes plus
// the invocation number.
void add_invocation(emulated_card::EmulatedCard& card, const ipu_package::Application& app,
                    std::uint32_t invocation) {
  // Output binding b, slice s is paired with input binding b, slice s; every byte is read from the
  // input tile address, raised by the invocation number (wrapping at 256) and written at the
  // output tile address.
  for (std::size_t b = 0; b < app.outputs.size(); ++b) {
    for (std::size_t s = 0; s < app.outputs[b].slices.size(); ++s) {
      const auto& in = app.inputs[b].slices[s];
      const auto& out = app.outputs[b].slices[s];
      std::vector<std::uint8_t> bytes(in.length);
      card.tile(static_cast<std::uint16_t>(in.physical_tile)).memory.read(in.tile_address, bytes);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(byte + invocation);
      card.tile(static_cast<std::uint16_t>(out.physical_tile)).memory.write(out.tile_address, bytes);
    }
  }
}

class SessionTest : public CardTest {
 protected:
  Device device = open_device();

  // The compute hook captures the application by reference, so the application must outlive the
  // card's use of the program; only the graph call computes.
  void prepare_card(const ipu_package::Application& app) {
    auto program = emulated_card::DeviceProgram::from_application(app);
    program.compute = [&app](emulated_card::EmulatedCard& card, const emulated_card::DeviceCall& call,
                             std::uint32_t invocation) {
      if (call.name == "graph") add_invocation(card, app, invocation);
    };
    card->set_device_program(std::move(program));
    card->start_application();
  }

  // The host's final acknowledgements (at most two) until the card completes.
  void acknowledge_final() {
    // Each round writes 1 to the second sync register and waits for the card to set it back to 0,
    // stopping early once the card reports completion.
    for (int i = 0; i < 2 && card->run_state() != emulated_card::RunState::Completed; ++i) {
      device.write_sync_mark(kHspSync2, 1);
      device.wait_mark(kHspSync2, 0, std::chrono::seconds(1));
    }
  }
};

TEST(PageArena, PagesStartAtPageMultiplesAndTheArenaIsNeverEmpty) {
  // Page 4 starts at 0 and its 10 bytes are rounded up to the 4096 boundary, so page 9 starts at
  // 4096; the arena is 4096 + 5000 = 9096 bytes, the last page unrounded.
  auto [table, length] = lay_out_pages({{4, 10}, {9, 5000}}, 4096);
  EXPECT_EQ(table.at(4).offset, 0u);
  EXPECT_EQ(table.at(9).offset, 4096u);
  EXPECT_EQ(length, 9096u);
  // With no pages the arena is still one byte long.
  EXPECT_EQ(lay_out_pages({}, 4096).second, 1u);
  expect_driver_error(
      [] {
        // The two sizes together overflow 64 bits, which must be reported instead of wrapping.
        lay_out_pages({{0, UINT64_MAX - 10}, {1, 1}}, 4096);
      },
      Kind::Invalid, "invalid device data: host page arena is too large");
}

TEST_F(SessionTest, StreamsSeveralBatchesBothWaysToTheBindingAddresses) {
  // One and three invocations exercise both phase formulas of the planned graph call; each round
  // takes a fresh card and device.
  for (std::uint32_t invocations : {1u, 3u}) {
    SCOPED_TRACE(invocations);
    card = std::make_shared<emulated_card::EmulatedCard>();
    device = open_device();
    const auto app = streaming_application(invocations);
    // The graph call is second because the weights make the planner put initialize first.
    const auto& graph = app.host_exchange.calls.at(1);
    ASSERT_EQ(graph.input_batch_ends.size(), 3u);
    ASSERT_EQ(graph.output_batch_ends.size(), 3u);
    prepare_card(app);
    {
      HostSession session(device, app.host_exchange);
      session.start();
      // One host buffer for each of the two attached pages.
      EXPECT_EQ(card->host_buffers().size(), 2u);

      const auto weights = pattern(5008, 99);
      // Initialize has no output transfers, so collecting it gives nothing; tile 1's share of the
      // weights is the first 5000 bytes.
      session.invoke_streaming_deferred("initialize", weights);
      EXPECT_TRUE(session.collect(app.host_exchange.calls[0]).empty());
      std::vector<std::uint8_t> landed(5000);
      card->tile(1).memory.read(0xB0000, landed);
      EXPECT_TRUE(std::equal(landed.begin(), landed.end(), weights.begin()));

      for (std::uint32_t i = 0; i < invocations; ++i) {
        // Mask occupies input bytes 10100 to 14196 and must land on tile 5 already during the
        // invoke.
        const auto input = pattern(14196, i);
        const auto call = session.invoke_streaming_deferred("graph", input);
        std::vector<std::uint8_t> mask(4096);
        card->tile(5).memory.read(0x80000, mask);
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), input.begin() + 10100));
        // Only the last invocation is followed by the final acknowledgements, before its output is
        // collected.
        if (i + 1 == invocations) acknowledge_final();
        const auto output = session.collect(call);
        ASSERT_EQ(output.size(), 14196u);
        // Only the pooled part, the first 10100 bytes, is checked against input plus invocation
        // number; the last 4096 bytes come from the runtime-completion slice.
        for (std::size_t k = 0; k < 10100; ++k) {
          ASSERT_EQ(output[k], static_cast<std::uint8_t>(input[k] + i)) << "byte " << k;
        }
      }
      EXPECT_EQ(card->run_state(), emulated_card::RunState::Completed);
      EXPECT_EQ(card->find_tile(5)->memory.read_word(0xA0000), 1u);
      EXPECT_EQ(card->find_tile(5)->context_states() & 3u, 3u);
      EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
      // One command word is read per call, initialize plus each graph invocation, and all are 0
      // since the plan sets none.
      EXPECT_EQ(card->commands_read(), std::vector<std::uint32_t>(invocations + 1, 0));
    }
    // Destroying the session must detach every host buffer and unmap its anonymous memory.
    EXPECT_TRUE(card->host_buffers().empty());
    EXPECT_EQ(card->anonymous_mappings(), 0u);
  }
}

TEST_F(SessionTest, SixPhasesCopyInputsOnZeroAndTwoAndLeaveTheOutputToCollect) {
  ipu_package::HostExchange exchange;
  exchange.pages = {{0, 4096}, {1, 8192}};
  exchange.attached_page_ids = {0, 1};
  // Two 16-byte inputs from host offsets 0 and 16 go to page-1 offsets 0 and 4096, and one 8-byte
  // output is read back from page-1 offset 64.
  exchange.calls.push_back({.name = "graph",
                            .input_transfers = {{1, 16, 0, 0}, {1, 16, 16, 4096}},
                            .output_transfers = {{1, 8, 0, 64}},
                            .command_word = 7,
                            .phases = 6});
  emulated_card::DeviceProgram program;
  program.attached_page_ids = {0, 1};
  // The device side mirrors the plan: both inputs land on tile 2 at 0x70000 and 0x70010, and the
  // output takes 8 bytes from 0x70000, so the expected output is the first 8 input bytes.
  program.calls.push_back(
      {"graph", 7, 1, {{{1, 0, 16, 2, 0x70000}}, {{1, 4096, 16, 2, 0x70010}}}, {{{1, 64, 8, 2, 0x70000}}}});
  card->set_device_program(std::move(program));
  card->start_application();
  HostSession session(device, exchange);
  session.start();
  const auto input = pattern(32, 5);
  const auto call = session.invoke_streaming_deferred("graph", input);
  // After the invoke, a deferred output exists but has captured nothing yet.
  EXPECT_EQ(session.deferred_output()->captured, 0u);
  std::vector<std::uint8_t> landed(32);
  card->tile(2).memory.read(0x70000, landed);
  EXPECT_EQ(landed, input);
  EXPECT_EQ(session.collect(call), std::vector<std::uint8_t>(input.begin(), input.begin() + 8));
  // Collect consumes the deferred output.
  EXPECT_FALSE(session.deferred_output().has_value());
  // Without a deferred output, collect reads every transfer afresh.
  EXPECT_EQ(session.collect(call), std::vector<std::uint8_t>(input.begin(), input.begin() + 8));
  EXPECT_EQ(card->commands_read(), std::vector<std::uint32_t>{7});
}

// Errors must come in order: not yet attached, then unknown call name, then an input length
// different from the call's total, checked before anything is written to the card.
TEST_F(SessionTest, CallRulesBeforeAnyPhase) {
  auto app = streaming_application(1);
  app.host_exchange.calls.push_back({.name = "empty"});
  prepare_card(app);
  HostSession session(device, app.host_exchange);
  expect_driver_error([&] { session.invoke_streaming_deferred("graph", {}); }, Kind::Invalid,
                      "invalid device data: host session not attached");
  session.start();
  expect_driver_error([&] { session.invoke_streaming_deferred("nope", {}); }, Kind::Invalid,
                      "invalid device data: unknown host call nope");
  const std::vector<std::uint8_t> short_input(14195);
  card->clear_journals();
  expect_driver_error([&] { session.invoke_streaming_deferred("graph", short_input); }, Kind::Invalid,
                      "invalid device data: graph expects 14196 bytes");
  EXPECT_TRUE(card->write_journal().empty());
  const std::vector<std::uint8_t> one{1};
  // A call with no transfers accepts only empty input, and collecting it gives nothing.
  expect_driver_error([&] { session.invoke_streaming_deferred("empty", one); }, Kind::Invalid,
                      "invalid device data: empty expects 0 bytes");
  EXPECT_TRUE(session.collect(session.invoke_streaming_deferred("empty", {})).empty());
}

TEST_F(SessionTest, UnacknowledgedPhaseTimesOutAfterTenSecondsWithItsName) {
  auto app = streaming_application(2);
  prepare_card(app);
  // With two invocations the graph call has 2 × (3 + 3) = 12 phases, so the stalled hand-over is
  // reported as phase 3/12 with the register it waited on.
  card->faults().stalled_hand_over = emulated_card::StalledHandOver{"graph", 0, 3};
  {
    HostSession session(device, app.host_exchange);
    session.start();
    session.invoke_streaming_deferred("initialize", pattern(5008, 1));
    const auto before = card->clock().elapsed();
    expect_driver_error([&] { session.invoke_streaming_deferred("graph", pattern(14196, 0)); }, Kind::Timeout,
                        "device timeout: host call graph phase 3/12: device timeout: HSP register 0x3030: "
                        "expected 0, observed 1");
    // The wait runs on the card's emulated clock and must give up between 10 and 11 seconds after
    // the call began.
    EXPECT_GE(card->clock().elapsed() - before, std::chrono::seconds(10));
    EXPECT_LT(card->clock().elapsed() - before, std::chrono::seconds(11));
    // The failed call leaves its deferred output in place; destroying the session still releases
    // every buffer and mapping.
    EXPECT_TRUE(session.deferred_output().has_value());
  }
  EXPECT_TRUE(card->host_buffers().empty());
  EXPECT_EQ(card->anonymous_mappings(), 0u);
}

TEST_F(SessionTest, StartupWaitsAndAttachFailuresRollBack) {
  auto app = streaming_application(1);
  prepare_card(app);
  // With the page rendezvous stalled, start times out after both pages were attached, and
  // destruction detaches them.
  card->faults().stall_page_rendezvous = true;
  {
    HostSession session(device, app.host_exchange);
    expect_driver_error([&] { session.start(); }, Kind::Timeout,
                        "device timeout: HSP register 0x3030: expected 0, observed 1");
    EXPECT_EQ(session.attached_pages().size(), 2u);
  }
  EXPECT_TRUE(card->host_buffers().empty());

  auto missing = app.host_exchange;
  // Page 7 is not among the exchange's pages; attaching goes in order, so page 0 stays attached
  // when page 7 fails.
  missing.attached_page_ids = {0, 7};
  {
    HostSession session(device, missing);
    expect_driver_error([&] { session.attach(); }, Kind::Invalid, "invalid device data: missing host page 7");
    EXPECT_EQ(session.attached_pages(), std::vector<std::uint32_t>{0});
  }
  EXPECT_TRUE(card->host_buffers().empty());

  // A failing attach request passes its operation through, and nothing counts as attached.
  card->faults().ioctl_errors[kIoctlAttachBuffer] = ENOMEM;
  HostSession session(device, app.host_exchange);
  auto error = driver_error([&] { session.attach(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "attach host buffer");
  EXPECT_TRUE(session.attached_pages().empty());
}

TEST(Jitter, DrawsAreUniformInRangeAndRepeatPerSeed) {
  // Two states seeded alike must draw the same sequence; 5000 draws over the values 0 to 4 average
  // 1000 each, and each must exceed 800.
  std::uint64_t a = 42, b = 42;
  std::vector<std::uint64_t> counts(5);
  for (int i = 0; i < 5000; ++i) {
    const auto x = draw_uniform(a, 4);
    ASSERT_LE(x, 4u);
    ASSERT_EQ(x, draw_uniform(b, 4));
    ++counts[x];
  }
  for (auto count : counts) EXPECT_GT(count, 800u);
  std::uint64_t c = 1;
  // A bound of 0 gives 0.
  EXPECT_EQ(draw_uniform(c, 0), 0u);
}

TEST_F(SessionTest, JitterSleepsBeforeEveryHandOver) {
  auto app = streaming_application(1);
  prepare_card(app);
  HostSession session(device, app.host_exchange);
  // Start performs two hand-overs; each draws a sleep of at most 50 µs and sleeps even for 0, so
  // there are two sleeps totalling at most 100 µs.
  session.set_jitter(HostWriteJitter{7, std::chrono::microseconds(50)});
  const auto sleeps = card->clock().sleeps();
  session.start();
  EXPECT_EQ(card->clock().sleeps() - sleeps, 2u);  // two hand-overs; every draw sleeps, even 0 µs
  EXPECT_LE(card->clock().slept(), std::chrono::microseconds(100));
}

}  // namespace
}  // namespace ipu_driver::testing

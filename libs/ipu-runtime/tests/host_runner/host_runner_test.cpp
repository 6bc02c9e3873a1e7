// Device runs of a small application on the emulated card.
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime_testing/runner_fixture.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::testing {
namespace {

// Bytes per invocation: the "image" slices end at 10100 and "mask" adds 4096. The input holds one
// such block per invocation, followed by the 5000 + 8 resident weight bytes.
constexpr std::uint64_t kBlock = 10100 + 4096;  // "image" then "mask"
constexpr std::uint64_t kResident = 5008;
// Bytes per invocation of output: the "pooled" slices end at 10100, and the 16-byte completion
// binding follows.
constexpr std::uint64_t kOutput = 10100 + 16;  // "pooled" then "runtime-completion"

// Reads straight from emulated tile memory, so the checks do not depend on the runner's own reads.
std::vector<std::uint8_t> tile_bytes(emulated_card::EmulatedCard& card, std::uint32_t tile,
                                     std::uint32_t address, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  card.tile(static_cast<std::uint16_t>(tile)).memory.read(address, bytes);
  return bytes;
}

class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<emulated_card::EmulatedCard> card = std::make_shared<emulated_card::EmulatedCard>();
};

TEST_F(RunnerTest, RunsEveryInvocationAndReturnsTheOutputsInOrder) {
  const auto app = runner_application(3);
  hand_program_to(*card, app);
  // 3 × 14196 + 5008 = 47596 bytes: three invocation blocks, then the resident weights.
  const auto input = pattern(3 * kBlock + kResident, 5);
  ipu_common::log::ScopedCapture capture;
  const auto output = run_on(card, app, input);

  // The output is one 10116-byte block per invocation, in invocation order.
  ASSERT_EQ(output.size(), 3 * kOutput);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Only the "pooled" part is checked. The fixture's compute adds the invocation number to each
    // image byte, wrapping at 8 bits, so block 2 holds input + 2.
    for (std::uint64_t b = 0; b < 10100; ++b) {
      ASSERT_EQ(output[i * kOutput + b], static_cast<std::uint8_t>(input[i * kBlock + b] + i))
          << i << " " << b;
    }
  }
  // The weights sit where "initialize" wrote them, byte for byte.
  const auto resident = std::span(input).subspan(3 * kBlock);
  // The first 5000 resident bytes go to tile 1 and the last 8 to tile 5.
  EXPECT_EQ(tile_bytes(*card, 1, 0xB0000, 5000), std::vector(resident.begin(), resident.begin() + 5000));
  EXPECT_EQ(tile_bytes(*card, 5, 0xB0000, 8), std::vector(resident.begin() + 5000, resident.end()));
  // The last invocation's inputs arrived at their tiles.
  const auto last = std::span(input).subspan(2 * kBlock, kBlock);
  // Every invocation overwrites the same input addresses, so after the run the tiles hold the last
  // block.
  EXPECT_EQ(tile_bytes(*card, 1, 0x70000, 100), std::vector(last.begin(), last.begin() + 100));
  EXPECT_EQ(tile_bytes(*card, 3, 0x70000, 10000), std::vector(last.begin() + 100, last.begin() + 10100));
  EXPECT_EQ(tile_bytes(*card, 5, 0x80000, 4096), std::vector(last.begin() + 10100, last.end()));

  EXPECT_EQ(card->run_state(), emulated_card::RunState::Completed);
  EXPECT_EQ(card->tile(5).memory.read_word(kCompletionAddress), 1u);
  EXPECT_TRUE(card->protocol_errors().empty());
  EXPECT_TRUE(card->signals_blocked());
  // The session and the device are released.
  EXPECT_EQ(card->open_descriptors(), 0);
  EXPECT_EQ(card->mapped_windows(), 0);
  EXPECT_TRUE(card->host_buffers().empty());
  std::size_t completed = 0;
  // One log line per completed generated call: four for this three-invocation plan.
  for (const auto& event : capture.events()) completed += event.message == "completed generated host call";
  EXPECT_EQ(completed, 4u);
}

TEST_F(RunnerTest, RunsOneInvocationWithoutInitialize) {
  auto app = runner_application(1);
  // Without "initialize" the weights are never written, so tile 1's weight memory stays zero. The
  // input must still include the resident bytes to pass the size check.
  std::erase_if(app.host_exchange.calls, [](const auto& call) { return call.name == "initialize"; });
  hand_program_to(*card, app);
  // The resident part must still be present.
  const auto input = pattern(kBlock + kResident, 9);
  const auto output = run_on(card, app, input);
  ASSERT_EQ(output.size(), kOutput);
  // Invocation 0 adds nothing, so "pooled" equals "image" byte for byte.
  EXPECT_TRUE(std::equal(output.begin(), output.begin() + 10100, input.begin()));
  EXPECT_EQ(tile_bytes(*card, 1, 0xB0000, 16), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(card->run_state(), emulated_card::RunState::Completed);
}

// An empty call list is refused before any ioctl and before signals are blocked.
TEST_F(RunnerTest, RefusesAnApplicationWithoutCallsBeforeOpeningTheDevice) {
  auto app = runner_application(1);
  app.host_exchange.calls.clear();
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { run_on(card, app, pattern(kBlock + kResident, 1)); }),
            "application has no generated host graph call");
  EXPECT_TRUE(card->ioctl_journal().empty());
  EXPECT_FALSE(card->signals_blocked());
}

// The input is one byte short; the message breaks the expected size down, and the device is closed
// again afterwards.
TEST_F(RunnerTest, RefusesAHostInputOfTheWrongSize) {
  const auto app = runner_application(3);
  hand_program_to(*card, app);
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { run_on(card, app, pattern(3 * kBlock + kResident - 1, 1)); }),
            fmt::format("application expects {} input bytes (3 invocations of {} bytes, {} resident), got {}",
                        3 * kBlock + kResident, kBlock, kResident, 3 * kBlock + kResident - 1));
  EXPECT_EQ(card->open_descriptors(), 0);
}

// A stalled hand-over during "graph" yields the call error text. All 64 tiles are still in state
// 1, and the first 8 appear as examples.
TEST_F(RunnerTest, AStalledInvocationNamesTheCallAndDescribesTheTiles) {
  const auto app = runner_application(2);
  hand_program_to(*card, app);
  card->faults().stalled_hand_over = emulated_card::StalledHandOver{"graph", 1, 0};
  const auto text = test_support::thrown_error_text<RuntimeError>(
      [&] { run_on(card, app, pattern(2 * kBlock + kResident, 1)); });
  EXPECT_TRUE(text.starts_with("generated host call graph: device timeout: ")) << text;
  EXPECT_NE(
      text.find("; supervisor states: 0=0 [], 1=64 [1, 3, 5, 7, 9, 11, 13, 15], 2=0 [], 3=0 [], errors=0"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("; device outputs: image@1:0x70000=0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime-completion"), std::string::npos) << text;
  EXPECT_EQ(card->open_descriptors(), 0);
}

// A rendezvous stall gets the same summaries with its own prefix, and the host buffers are still
// released.
TEST_F(RunnerTest, AStalledStartupRendezvousDescribesTheTiles) {
  const auto app = runner_application(1);
  hand_program_to(*card, app);
  card->faults().stall_page_rendezvous = true;
  const auto text = test_support::thrown_error_text<RuntimeError>(
      [&] { run_on(card, app, pattern(kBlock + kResident, 1)); });
  EXPECT_TRUE(text.starts_with("generated host startup rendezvous: device timeout: ")) << text;
  EXPECT_NE(text.find("; supervisor states: 0=0 [], 1=64 "), std::string::npos) << text;
  EXPECT_NE(text.find("; device outputs: image@1:0x70000=0x00000000, "), std::string::npos) << text;
  EXPECT_TRUE(card->host_buffers().empty());
  EXPECT_EQ(card->open_descriptors(), 0);
}

// Other calls remain, so this message differs from the one for an empty call list.
TEST_F(RunnerTest, RefusesAnApplicationWithoutAGraphCall) {
  auto app = runner_application(1);
  std::erase_if(app.host_exchange.calls, [](const auto& call) { return call.name == "graph"; });
  hand_program_to(*card, app);
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { run_on(card, app, pattern(kBlock + kResident, 1)); }),
            "application has no generated graph call");
}

// With no completion step in its program, the card traps without storing the word; the run still
// ends in the Completed state.
TEST_F(RunnerTest, ACardThatTrapsWithoutStoringCompletionFails) {
  const auto app = runner_application(2);
  auto program = emulated_card::DeviceProgram::from_application(app);
  program.completion.reset();
  card->set_device_program(std::move(program));
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { run_on(card, app, pattern(2 * kBlock + kResident, 1)); }),
            "host graph reached its completion trap before storing completion");
  EXPECT_EQ(card->run_state(), emulated_card::RunState::Completed);
}

TEST_F(RunnerTest, AnUnconsumedFinalAcknowledgementFails) {
  const auto app = runner_application(2);
  hand_program_to(*card, app);
  card->faults().stall_final_acknowledgement = true;
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { run_on(card, app, pattern(2 * kBlock + kResident, 1)); }),
            "host graph did not consume its final acknowledgement");
}

// Seed 7 and maximum 0 are logged as fields on the jitter event.
TEST_F(RunnerTest, ZeroJitterIsLoggedButDrawsNoDelay) {
  const auto app = runner_application(2);
  hand_program_to(*card, app);
  ipu_common::log::ScopedCapture capture;
  run_on(card, app, pattern(2 * kBlock + kResident, 1), HostRunOptions{HostWriteJitterSetting{7, 0}});
  const auto& events = capture.events();
  const auto it = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "enabling host acknowledgement jitter";
  });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(std::get<std::uint64_t>(*it->field("seed")), 7u);
  EXPECT_EQ(std::get<std::uint64_t>(*it->field("max_delay_us")), 0u);
}

// Two separate cards get the same input: the outputs must match, while the jittered card sleeps
// longer on its clock.
TEST_F(RunnerTest, JitterDelaysHandOversButChangesNoOutput) {
  const auto app = runner_application(2);
  const auto input = pattern(2 * kBlock + kResident, 3);
  hand_program_to(*card, app);
  const auto plain = run_on(card, app, input);
  const auto plain_sleep = card->clock().slept();

  auto jittered_card = std::make_shared<emulated_card::EmulatedCard>();
  hand_program_to(*jittered_card, app);
  const auto jittered = run_on(jittered_card, app, input, HostRunOptions{HostWriteJitterSetting{11, 500}});
  EXPECT_EQ(jittered, plain);
  EXPECT_GT(jittered_card->clock().slept(), plain_sleep);
}

TEST(RunnerSizes, BindingAndCallSizes) {
  using ipu_package::Binding;
  using ipu_package::HostSlice;
  // A binding's size is the furthest slice end: a gives max(10 + 5, 0 + 3) = 15, b gives 0 and c
  // gives 7, so the total is 22.
  EXPECT_EQ(bindings_size({Binding{"a", "", {}, {HostSlice{10, 5, 0, 0}, HostSlice{0, 3, 0, 0}}},
                           Binding{"b", "", {}, {}}, Binding{"c", "", {}, {HostSlice{0, 7, 0, 0}}}}),
            22u);
  // A slice end past UINT64_MAX overflows within the binding.
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>([] {
              bindings_size({Binding{"a", "", {}, {HostSlice{UINT64_MAX, 1, 0, 0}}}});
            }),
            "host binding size overflow");
  // Each binding fits on its own (UINT64_MAX and 1), but their sum overflows.
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>([] {
              bindings_size({Binding{"a", "", {}, {HostSlice{UINT64_MAX - 1, 1, 0, 0}}},
                             Binding{"b", "", {}, {HostSlice{0, 1, 0, 0}}}});
            }),
            "binding set size overflow");
  const std::vector<std::uint8_t> bytes(10, 1);
  // With 10 input bytes these transfers yield 6 bytes and no transfers yield none; cut to 5 bytes,
  // a range runs past the input's end.
  const std::vector<ipu_package::HostTransfer> transfers = {{1, 4, 2, 0}, {1, 2, 0, 0}};
  EXPECT_EQ(call_input(transfers, bytes).size(), 6u);
  EXPECT_EQ(call_input({}, bytes).size(), 0u);
  EXPECT_EQ(test_support::thrown_error_text<RuntimeError>(
                [&] { call_input(transfers, std::span(bytes).first(5)); }),
            "host input is shorter than generated call range");
}

}  // namespace
}  // namespace ipu_runtime::testing

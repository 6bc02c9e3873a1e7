// Control code written by the code generator (`emit`) running on the card:
// the invocation loop, host phases, exchange steps and kernel calls of two
// tiles, checked by the bytes they leave.
#include <gtest/gtest.h>

#include "emulated_card/device_execution.hpp"
#include "execution_fixture.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace emulated_card {
namespace {

namespace codegen = ipu_runtime::static_codegen;

ipu_compiler::LoweredTileStep exchange(std::vector<std::uint32_t> words) {
  ipu_compiler::LoweredExchangeStep step;
  step.program = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
  return step;
}

std::vector<std::uint8_t> generate(std::vector<std::uint32_t> plan, std::uint32_t destination,
                                   std::uint16_t tile) {
  const codegen::StaticSymbols symbols{
      {"veltra_static_worker_barrier", test::kBarrierEntry},
      {"veltra_static_repeat_call", test::kRepeatEntry},
      {"veltra_static_host_run", test::kHostRunEntry},
      {"veltra_static_complete", test::kCompleteEntry},
      {"veltra_add_f16", test::kAddEntry},
  };
  const ipu_compiler::LoweredTileProgram program{{exchange(std::move(plan)), test::add(destination, 0x61000, 2)},
                                                 tile};
  const std::vector<std::uint32_t> plan_addresses{test::kPlan};
  // One idle input phase and one idle output phase per invocation.
  const codegen::HostPhaseEntries phases{{}, {{{}, 0x5A000, false}}, {{{}, 0x5A000, false}}};
  codegen::TileEmissionInput input;
  input.program = &program;
  input.symbols = &symbols;
  input.plan_addresses = plan_addresses;
  input.host_phases = &phases;
  input.addressing = codegen::ContiguousCode{test::kProgram};
  input.invocations = 3;
  return codegen::emit(input).code;
}

TEST(GeneratedProgram, ThreeInvocationsOfExchangeThenAddOnTwoTiles) {
  EmulatedCard card;
  const auto topology = ipu_exchange::Topology::c600();
  auto p2p = topology.point_to_point(0, 1, 2);
  ipu_exchange::patch_sender_address(p2p.sender, 0x60000);
  auto receive = ipu_exchange::finalize_point_receiver(p2p.receiver, 0);
  ipu_exchange::patch_receiver_address(receive, 0x50040);
  test::TestTile sender{0, {p2p.sender.begin(), p2p.sender.end()}},
      receiver{2, {receive.begin(), receive.end()}};
  sender.generated = generate(sender.plan, 0x60000, 0);
  receiver.generated = generate(receiver.plan, 0x50040, 1);
  test::write_halves(card.tile(0).memory, 0x60000, {1, 2, 3, 4});
  test::write_halves(card.tile(0).memory, 0x61000, {1, 1, 1, 1});
  test::write_halves(card.tile(2).memory, 0x61000, {100, 200, 300, 400});
  test::install(card, sender);
  test::install(card, receiver);
  const std::vector<std::uint16_t> tiles{0, 2};
  DeviceExecution execution(card, tiles);
  for (int invocation = 0; invocation < 2; ++invocation) {
    execution.run_to_host_phase();
    EXPECT_FALSE(execution.completed());
  }
  execution.run_to_completion();
  EXPECT_EQ(execution.exchange_steps(), 3u);
  EXPECT_EQ(execution.kernels_run(), 6u);
  // The third send carries the sender's data after two adds.
  EXPECT_EQ(test::read_halves(card.tile(2).memory, 0x50040, 4), (std::vector<float>{103, 204, 305, 406}));
  EXPECT_EQ(test::read_halves(card.tile(0).memory, 0x60000, 4), (std::vector<float>{4, 5, 6, 7}));
  // The invocation counter frame was opened and closed on the stack.
  EXPECT_EQ(card.tile(0).memory.read_word(kSupervisorStackTop - 8), 0u);
}

}  // namespace
}  // namespace emulated_card

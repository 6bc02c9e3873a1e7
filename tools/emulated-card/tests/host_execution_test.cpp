// The card running its tiles inside the host exchange: inputs reach tile
// memory, the compute hand-over runs the supervisors (through their host
// phases), outputs leave from what the tiles computed, and a fault stops the
// card from acknowledging.
#include <gtest/gtest.h>

#include <cstring>

#include "emulated_card/card.hpp"
#include "emulated_card/device_execution.hpp"
#include "execution_fixture.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowStart;

constexpr unsigned long kAttach = 0xC008ED0A;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;

class HostExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = card.open_device("/dev/ipu0").value;
    window = card.map_register_window(fd, kWindowSize).value;
    ASSERT_EQ(card.ioctl(fd, kAttach, 0), 0);
    struct {
      std::uint32_t id, size;
      std::uint64_t address;
    } record{0, sizeof page, reinterpret_cast<std::uint64_t>(page)};
    ASSERT_EQ(card.ioctl(fd, kAttachBuffer, reinterpret_cast<std::uintptr_t>(&record)), 0);

    // Tile 0 sends four halves to tile 1 (physical 2), which adds the four
    // halves the host puts at 0x61000 and hands the sum back.
    test::plan_neighbour_add(sender, receiver);
    test::write_halves(card.tile(0).memory, 0x60000, {1, 2, 3, 4});

    DeviceCall graph{"graph", 0, 1, {{{0, 64, 8, 2, 0x61000}}}, {{{0, 128, 8, 2, 0x50040}}}};
    program.calls = {graph};
    program.attached_page_ids = {0};
    program.completion = std::pair<std::uint16_t, std::uint32_t>{0, test::kCompletionWord};
  }

  void run() {
    test::install(card, sender);
    test::install(card, receiver);
    program.compute = execute_loaded_tiles(program, {0, 2});
    program.tiles_store_completion = true;
    card.set_device_program(program);
    card.start_application();
    card.write_register(window, 0x302C, 1);
    for (int hand_over = 0; hand_over < 2 + 4 + 1; ++hand_over) card.write_register(window, 0x3030, 1);
  }

  EmulatedCard card;
  int fd = -1;
  void* window = nullptr;
  alignas(8) std::uint8_t page[4096] = {};
  DeviceProgram program;
  test::TestTile sender{0, {}, 0, 0, 0, true}, receiver{2, {}, 0, 0, 0, true};
};

TEST_F(HostExecution, InputsComputeAndOutputsFollowTheHandOvers) {
  TileMemory staging;
  test::write_halves(staging, kWindowStart, {0.5, 0.25, -3, 1000});
  staging.read(kWindowStart, std::span<std::uint8_t>(page + 64, 8));
  run();
  EXPECT_TRUE(card.protocol_errors().empty()) << card.protocol_errors().front();
  EXPECT_EQ(card.run_state(), RunState::Completed);
  test::write_words(staging, kWindowStart, {0, 0});
  staging.write(kWindowStart, std::span<const std::uint8_t>(page + 128, 8));
  EXPECT_EQ(test::read_halves(staging, kWindowStart, 4), (std::vector<float>{1.5, 2.25, 0, 1004}));
  EXPECT_EQ(card.tile(0).memory.read_word(0x70000), 1u);
}

TEST_F(HostExecution, AFaultingTileStopsTheAcknowledgements) {
  receiver.plan[1] = (receiver.plan[1] & ~0x1FFFu) | 64;  // a sender that is not there
  run();
  ASSERT_EQ(card.protocol_errors().size(), 1u);
  EXPECT_NE(
      card.protocol_errors()[0].find("the tiles stopped in call graph invocation 0: exchange step 0: tile 2"),
      std::string::npos)
      << card.protocol_errors()[0];
  EXPECT_EQ(card.register_value(0x3030), 1u);
  EXPECT_NE(card.run_state(), RunState::Completed);
}

}  // namespace
}  // namespace emulated_card

// The card's loading rules and the stand-in files, driven directly through
// the register window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "emulated_card/card.hpp"
#include "emulated_card/device_program.hpp"
#include "emulated_card/stand_in_files.hpp"
#include "ipu_elf/load_segments.hpp"
#include "ipu_package/package_error.hpp"

namespace emulated_card {
namespace {

// SetUp opens the device first because mapping the register window needs its descriptor. write
// sends one register write through that mapped window.
class LoadingTest : public ::testing::Test {
 protected:
  EmulatedCard card;
  void* window = nullptr;

  void SetUp() override {
    const int descriptor = card.open_device("/dev/ipu0").value;
    window = card.map_register_window(descriptor, kWindowSize).value;
  }
  void write(std::uint32_t offset, std::uint32_t value) { card.write_register(window, offset, value); }
};

// The 256 words streamed through 0x2070 form the 1024-byte bootloader image, and byte 4 is the low
// byte of the second word. The second request then sets the tile count, after which the card stays
// in Loading with no protocol error.
TEST_F(LoadingTest, AutoloaderTakesTheBootloaderThenTheTileCount) {
  write(0x2068, 0);
  for (std::uint32_t word = 0; word < 256; ++word) write(0x2070, word);
  write(0x206C, 1024 | 0x02000000);
  write(0x2068, 63 + 0x100100);
  // Bit 0x100 of 0x2068 clears once a request is taken. The next test shows it stays set when the
  // request is refused.
  EXPECT_EQ(card.register_value(0x2068) & 0x100, 0u);
  ASSERT_EQ(card.bootloader_image().size(), 1024u);
  EXPECT_EQ(card.bootloader_image()[4], 1);
  write(0x206C, 1 | 0x0209C000);
  write(0x2068, 128 * 512 + 63 - 256);
  EXPECT_EQ(card.bootloader_tiles(), 128u);
  EXPECT_EQ(card.run_state(), RunState::Loading);
  EXPECT_TRUE(card.protocol_errors().empty());
}

TEST_F(LoadingTest, WrongAutoloaderRequestStaysBusyAndIsRecorded) {
  write(0x2068, 0);
  write(0x2070, 1);  // 4 bytes: not a whole 1024-byte block
  write(0x206C, 1024 | 0x02000000);
  write(0x2068, 0x100100);
  // The refused request keeps bit 0x100 set and records exactly one protocol error.
  EXPECT_NE(card.register_value(0x2068) & 0x100, 0u);
  EXPECT_EQ(card.protocol_errors().size(), 1u);
}

// Outside loading, start_application leaves the card in AwaitingPages. The batch write to 0x302C
// is then dropped: the state is unchanged and the register reads back 0.
TEST_F(LoadingTest, BatchWithoutTransportIsNotTaken) {
  card.start_application();  // not loading: a plain startup mark
  write(0x302C, 1);
  EXPECT_EQ(card.run_state(), RunState::AwaitingPages);
  EXPECT_EQ(card.register_value(0x302C), 0u);
}

TEST(StandInFiles, BootloaderAndConfigurationImage) {
  // The process id keeps concurrent test runs from sharing one directory.
  const auto root = std::filesystem::temp_directory_path() / ("marwen-sdk-" + std::to_string(::getpid()));
  const auto path = write_stand_in_bootloader(root);
  EXPECT_EQ(path, root / "bin/ipu/tile_bootloader_ipu2.elf");
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto segments = ipu_elf::read_load_segments(bytes);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].address, 0x4C000u);
  EXPECT_EQ(segments[0].contents.size(), kStandInBootloaderBytes);
  std::filesystem::remove_all(root);

  const std::vector<ConfigRegisterWrite> writes{{0x100, 7}};
  // The expected image for one register write is spelled out byte for byte.
  const auto image = configuration_image(writes);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{'I', 'P', 'U', 'C', 'F', 'G', '1', 0, 1, 0,
                                              0,   0,   0,   1,   0,   0,   7,   0, 0, 0}));
}

// Binding a's slices give it an extent of 100, and b follows straight after it in host offsets. So
// the second transfer resolves 4 bytes into b, landing on tile 4 at 0x80004, while the first lands
// in a's first slice on tile 3.
TEST(DeviceProgramTest, TransfersResolveThroughBindingSlicesBackToBack) {
  ipu_package::Application app;
  app.inputs = {{"a", "u8", {}, {{0, 8, 3, 0x70000}, {100, 0, 3, 0x70100}}},  // extent 100
                {"b", "u8", {}, {{0, 4096, 4, 0x80000}}}};
  app.host_exchange.command_page = 0;
  app.host_exchange.calls.push_back({.name = "graph",
                                     .input_transfers = {{1, 8, 0, 0}, {1, 96, 104, 4096}},
                                     .input_batch_ends = {2},
                                     .phases = 1});
  const auto program = DeviceProgram::from_application(app);
  ASSERT_EQ(program.calls.size(), 1u);
  ASSERT_EQ(program.calls[0].input_batches.size(), 1u);
  const auto& batch = program.calls[0].input_batches[0];
  EXPECT_EQ(batch[0].tile, 3);
  EXPECT_EQ(batch[1].tile, 4);
  EXPECT_EQ(batch[1].tile_address, 0x80004u);
  EXPECT_EQ(program.calls[0].hand_overs(), 2u);

  // A transfer starting at 4190 no longer fits inside b, which ends at 100 + 4096, so building the
  // program throws.
  app.host_exchange.calls[0].input_transfers[1].host_offset = 4190;  // past binding b
  EXPECT_THROW(DeviceProgram::from_application(app), ipu_package::PackageError);
}

}  // namespace
}  // namespace emulated_card

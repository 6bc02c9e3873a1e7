// The tile bootloader loader against the emulated card: reading the
// bootloader, framing, whole loads byte for byte, and clean-up on failures.
#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "emulated_card/stand_in_files.hpp"
#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/exchange_buffer_guard.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_driver_testing/application_fixture.hpp"
#include "ipu_elf/load_segments.hpp"

namespace ipu_driver::testing {
namespace {

using Kind = DriverError::Kind;

// Serializes the given segments with ipu_elf::write_load_image, so each test can hand the loader a
// bootloader ELF with exactly the segment layout under test.
std::vector<std::uint8_t> elf_with(std::vector<ipu_elf::LoadSegment> segments) {
  return ipu_elf::write_load_image(segments);
}

class LoaderTest : public CardTest {
 protected:
  Device device = open_device();
  std::vector<std::uint8_t> bootloader = emulated_card::stand_in_bootloader_elf();

  // Checks that a load, whether it passed or failed, undid its setup: each exchange-buffer
  // register is back at ExchangeBufferGuard::restore_value for its index, host buffer 0 is gone
  // from the card, and no anonymous mapping is left.
  void expect_load_released() {
    for (std::size_t i = 0; i < kExchangeBufferRegisters.size(); ++i) {
      EXPECT_EQ(card->register_value(kExchangeBufferRegisters[i]), ExchangeBufferGuard::restore_value(i));
    }
    EXPECT_FALSE(card->host_buffers().contains(0));
    EXPECT_EQ(card->anonymous_mappings(), 0u);
  }
};

// Only a non-empty segment at 0x4C000 counts as the bootloader. A one-byte segment there, next to
// an empty one at the same address and one at 0x50000, comes back as 1024 bytes, while 4096 bytes
// stay 4096. An empty segment alone counts as missing, 4097 bytes is too large, and two non-empty
// segments are refused. Bytes that are not an ELF at all fail with Kind::Elf.
TEST_F(LoaderTest, BootloaderSegmentRules) {
  EXPECT_EQ(Loader(device, bootloader).bootloader().size(), 2048u);
  EXPECT_EQ(
      Loader(device, elf_with({{0x4C000, 1, {7}}, {0x4C000, 0, {}}, {0x50000, 8, {1}}})).bootloader().size(),
      1024u);
  EXPECT_EQ(
      Loader(device, elf_with({{0x4C000, 4096, std::vector<std::uint8_t>(4096, 1)}})).bootloader().size(),
      4096u);
  expect_driver_error(
      [&] {
        Loader(device, elf_with({{0x4C000, 0, {}}}));
      },
      Kind::Invalid, "invalid device data: missing bootloader segment");
  expect_driver_error(
      [&] {
        Loader(device, elf_with({{0x4C000, 4097, std::vector<std::uint8_t>(4097, 1)}}));
      },
      Kind::Invalid, "invalid device data: bootloader exceeds descriptor area");
  expect_driver_error(
      [&] {
        Loader(device, elf_with({{0x4C000, 4, {1}}, {0x4C000, 4, {2}}}));
      },
      Kind::Invalid, "invalid device data: multiple bootloader load segments");
  auto error = driver_error([&] { Loader(device, std::vector<std::uint8_t>{1, 2, 3}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::Elf);
}

// The image holds bytes 1..993. Each frame is 1024 bytes: an index word at offset 0, the tile at
// 4, a flags word at 8, 992 payload bytes at 16..1007, and 16 bytes of 0xFF at 1008..1023. So 992
// bytes fit one frame, and 993 bytes need two.
TEST(FrameTile, FramesCarryIndexTileFlagsPayloadAndTrailer) {
  std::vector<std::uint8_t> image(993);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i + 1);
  const auto one = frame_tile(9, std::span(image).first(992));
  ASSERT_EQ(one.size(), 1024u);
  // The flags word, read little-endian from bytes 8..11, is 0x08000000 on the last frame. A single
  // frame is both the first and the last.
  EXPECT_EQ(one[8] | one[9] << 8 | one[10] << 16 | one[11] << 24, 0x08000000);
  const auto two = frame_tile(9, image);
  ASSERT_EQ(two.size(), 2048u);
  EXPECT_EQ(two[1024], 1);                // index 1
  EXPECT_EQ(two[1028], 9);                // tile
  EXPECT_EQ(two[8] | two[11] << 24, 0);   // not last
  EXPECT_EQ(two[1024 + 11], 0x08);        // last
  EXPECT_EQ(two[1024 + 16], image[992]);  // the one payload byte
  // The second frame carries one payload byte, and the other 991 payload bytes are zero-filled.
  EXPECT_TRUE(std::all_of(two.begin() + 1024 + 17, two.begin() + 1024 + 1008, [](auto b) { return b == 0; }));
  for (std::size_t frame = 0; frame < 2; ++frame) {
    EXPECT_TRUE(std::all_of(two.begin() + frame * 1024 + 1008, two.begin() + frame * 1024 + 1024,
                            [](auto b) { return b == 0xFF; }));
  }
  expect_driver_error([] { frame_tile(1, {}); }, DriverError::Kind::Invalid,
                      "invalid device data: cannot frame empty tile image");
}

// Passing loads use 64 tiles per batch (128 tiles take 2 batches). Counts 63 and 65 fall off that,
// and 2112 is refused with the same message. A count of 0 fails package validation before the
// batch check. The journal is cleared each round, and it stays empty, which shows every count is
// refused before any register is written.
TEST_F(LoaderTest, IncompleteBatchesAreRefusedBeforeAnyRegisterWrite) {
  for (std::size_t count : {0u, 63u, 65u, 2112u}) {
    card->clear_journals();
    auto app = tiled_application(count);
    Loader loader(device, bootloader);
    auto error = driver_error([&] { loader.load(app, 0); });
    ASSERT_TRUE(error);
    if (count == 0) {
      EXPECT_EQ(error->kind(), Kind::Package) << error->debug();  // no tiles fails validation first
    } else {
      EXPECT_EQ(error->display(), "invalid device data: tile count is not complete loader batches") << count;
    }
    EXPECT_TRUE(card->write_journal().empty()) << count;
  }
}

// Tiles must be loaded in app.tiles order, one per tile. Each tile's memory from kTileStartAddress
// must match its image after zero-padding, first to at least kMinTileImage and then up to whole
// kFramePayload units. With 992-byte payloads, for example, a 1000-byte image is compared as 1984
// bytes.
void expect_images_loaded(emulated_card::EmulatedCard& card, const ipu_package::Application& app) {
  ASSERT_EQ(card.loaded_tiles().size(), app.tiles.size());
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    const auto physical = app.tiles[i].physical_tile;
    EXPECT_EQ(card.loaded_tiles()[i], physical);
    auto expected = app.tile_image(physical);
    expected.resize(std::max(expected.size(), kMinTileImage), 0);
    expected.resize(ipu_common::ceil_div(expected.size(), kFramePayload) * kFramePayload, 0);
    std::vector<std::uint8_t> loaded(expected.size());
    card.find_tile(static_cast<std::uint16_t>(physical))
        ->memory.read(ipu_exchange::tile_memory::kTileStartAddress, loaded);
    ASSERT_EQ(loaded, expected) << "tile " << physical;
  }
}

// kTileLoadControl is preset to 0x407 and is checked at the end, so the loader must leave it as it
// found it. With 128 tiles the card takes 2 batches and logs 2 submissions. A final mark of 0
// leaves the batch count, 2, as the card's initial mark.
TEST_F(LoaderTest, LoadsEveryImageByteForByteAndEndsWithTheFinalMark) {
  ipu_common::log::ScopedCapture capture;
  auto app = tiled_application(128);
  card->set_register(kTileLoadControl, 0x407);
  Loader loader(device, bootloader);
  loader.load(app, 0);
  EXPECT_EQ(card->bootloader_image(), loader.bootloader());
  EXPECT_EQ(card->bootloader_tiles(), 128u);
  EXPECT_EQ(card->batches_taken(), 2u);
  EXPECT_EQ(card->initial_mark(), 2u);  // no final mark: the batch count
  EXPECT_TRUE(card->protocol_errors().empty()) << card->protocol_errors().front();
  EXPECT_EQ(card->run_state(), emulated_card::RunState::Started);
  expect_images_loaded(*card, app);
  expect_load_released();
  EXPECT_EQ(card->register_value(kTileLoadControl), 0x407u);
  EXPECT_EQ(card->register_value(kHostBufferControl), kHostBufferControlValue);
  ASSERT_EQ(capture.find("submitting application tile batch").size(), 2u);
  EXPECT_EQ(capture.find("application loaded and initial synchronization completed").size(), 1u);
}

// 1472 tiles make 23 batches of 64. The nonzero final mark, 5, replaces the batch count as the
// initial mark. The page bound of 7 per tile checks that tile memory stays sparse.
TEST_F(LoaderTest, ModelSizedLoadOf1472TilesStaysSparse) {
  auto app = tiled_application(1472);
  Loader(device, bootloader).load(app, 5);
  EXPECT_EQ(card->initial_mark(), 5u);
  EXPECT_EQ(card->batches_taken(), 23u);
  expect_images_loaded(*card, app);
  // Only pages holding image bytes exist: at most 6 of 4 KiB for 20 KB images plus the data page.
  std::size_t pages = 0;
  for (const auto& tile : app.tiles)
    pages += card->find_tile(static_cast<std::uint16_t>(tile.physical_tile))->memory.page_count();
  EXPECT_LE(pages, 1472u * 7);
}

// Each app has 63 generated tiles plus tile 999, making 64, so the batch check passes and the
// per-tile image rules are reached. 0x4C000 prints as 311296 in the message. An image of 643*992+1
// bytes needs ceil(638857/992) = 644 frames, one over the 643 limit.
TEST_F(LoaderTest, TileImageRulesNameTheTile) {
  auto low = tiled_application(63);
  add_tile(low, 999, 64, 0x4C000);
  expect_driver_error(
      [&] { Loader(device, bootloader).load(low, 0); }, Kind::Invalid,
      "invalid device data: tile 999 begins at Some(311296), not secondary-loader address 0x4c010");
  expect_load_released();

  auto large = tiled_application(63);
  add_tile(large, 999, 643 * 992 + 1);
  large.tiles.back().segments.pop_back();  // the code alone reaches past the limit
  expect_driver_error(
      [&] { Loader(device, bootloader).load(large, 0); }, Kind::Invalid,
      "invalid device data: tile 999 application image needs 644 frames, but the secondary loader "
      "accepts at most 643; image ends beyond 0xe7bb0");
  expect_load_released();
}

// A stuck value of 1 on kHspSync1 (0x302c) means batch 0's wait for 0 never succeeds. The test
// clock must advance at least 10 s but under 11 s, and the load must still release its buffers.
TEST_F(LoaderTest, StalledBatchTimesOutAfterTenSecondsAndCleansUp) {
  card->faults().stuck_marks[kHspSync1] = 1;
  const auto before = card->clock().elapsed();
  expect_driver_error([&] { Loader(device, bootloader).load(tiled_application(64), 0); }, Kind::Timeout,
                      "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
                      "observed 1");
  EXPECT_GE(card->clock().elapsed() - before, std::chrono::seconds(10));
  EXPECT_LT(card->clock().elapsed() - before, std::chrono::seconds(11));
  expect_load_released();
}

// Three failures that happen before any batch is sent are tried in turn: a stuck autoloader, a
// failed anonymous map, and a failed attach ioctl. Each fault is reset before the next, so only
// one is active at a time. Where it is checked, no mapping may outlive the failure.
TEST_F(LoaderTest, FailuresBeforeTheBatchesReleaseWhatWasMade) {
  card->faults().autoloader_stuck = true;
  expect_driver_error([&] { Loader(device, bootloader).load(tiled_application(64), 0); }, Kind::Timeout,
                      "device timeout: hardware autoloader");
  EXPECT_EQ(card->anonymous_mappings(), 0u);
  card->faults().autoloader_stuck = false;

  card->faults().anonymous_map_error = ENOMEM;
  auto error = driver_error([&] { Loader(device, bootloader).load(tiled_application(64), 0); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "allocate pinned host buffer");
  card->faults().anonymous_map_error = 0;

  card->faults().ioctl_errors[kIoctlAttachBuffer] = ENOMEM;
  error = driver_error([&] { Loader(device, bootloader).load(tiled_application(64), 0); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation(), "attach host buffer");
  EXPECT_EQ(card->anonymous_mappings(), 0u);
}

// 0x10000 is the first value above 16 bits. The load refuses it as Invalid and still releases what
// it set up.
TEST_F(LoaderTest, FinalMarkBeyondSixteenBitsIsRefusedUnchanged) {
  auto app = tiled_application(64);
  Loader loader(device, bootloader);
  expect_driver_error([&] { loader.load(app, 0x10000); }, Kind::Invalid,
                      "invalid device data: HSP mark out of range");
  expect_load_released();
}

}  // namespace
}  // namespace ipu_driver::testing

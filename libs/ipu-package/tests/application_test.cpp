/*
 * Tests the Application value type: its defaults, blob storage that keeps one copy per content,
 * copy semantics, and tile_image, which flattens one tile's segments into a single byte image. The
 * blob tests go by the index that add_blob and insert_blob return. They fix that equal content
 * maps to one index and that insert_blob keeps that content index current. The tile_image tests
 * trace the image bounds, zero fill and copy order through concrete addresses and check the trace
 * event it logs. They also show its bounds checks on segments added to an application that was
 * never validated.
 */
#include "ipu_package/application.hpp"

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "test_support.hpp"

namespace ipu_package {
namespace {

using test_support::bytes_of;
using test_support::invalid_message;

// A fresh application fails on the first validation rule, the missing tiles, before any other rule
// runs.
TEST(Application, NewApplicationIsEmptyAndFailsValidation) {
  Application app;
  EXPECT_EQ(app.compiler, "0.1.0");
  EXPECT_TRUE(app.blobs().empty());
  EXPECT_TRUE(app.tiles.empty() && app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty() && app.config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.final_mark, 0u);
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "application has no tiles");
}

// Indices are handed out in first-seen order and the empty blob counts as a content of its own:
// {1,2,3} gets 0, {} gets 1 and {1,2,4} gets 2, while a repeat returns the earlier index without
// storing again.
TEST(Application, BlobsAreStoredOncePerContent) {
  Application app;
  EXPECT_EQ(app.add_blob(bytes_of({1, 2, 3})), 0u);
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob(bytes_of({1, 2, 4})), 2u);
  EXPECT_EQ(app.add_blob(bytes_of({1, 2, 3})), 0u);
  EXPECT_EQ(app.add_blob({}), 1u);
  ASSERT_EQ(app.blobs().size(), 3u);
  EXPECT_TRUE(app.blobs()[1].bytes.empty());
  EXPECT_EQ(app.blobs()[0].bytes, bytes_of({1, 2, 3}));
  // The digest is the SHA-256 of the stored bytes.
  EXPECT_EQ(hex_digest(app.blobs()[1].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// insert_blob returns nullopt for a blob whose digest is already stored; add_blob of the same
// bytes then returns 0, so the first insert also registered the content for later lookups.
TEST(Application, InsertBlobRefusesAStoredDigestAndKeepsTheIndexInStep) {
  Application app;
  auto bytes = bytes_of({9, 9});
  Blob blob{bytes, Sha256::of(bytes)};
  EXPECT_EQ(app.insert_blob(blob), std::optional<std::uint64_t>(0));
  EXPECT_EQ(app.insert_blob(blob), std::nullopt);
  EXPECT_EQ(app.add_blob(bytes), 0u);
  EXPECT_EQ(app.blobs().size(), 1u);
}

TEST(Application, CopiesCompareEqualAndShareNothing) {
  Application app = test_support::valid_application();
  Application copy = app;
  EXPECT_EQ(copy, app);
  // valid_application's first input transfer has length 16; setting the copy's to 8 leaves the
  // original at 16 and makes the two unequal.
  copy.host_exchange.calls[0].input_transfers[0].length = 8;
  EXPECT_EQ(app.host_exchange.calls[0].input_transfers[0].length, 16u);
  EXPECT_FALSE(copy == app);
  // Adding to the copy does not touch the original's blobs or index.
  copy.add_blob(bytes_of({42}));
  // The original still holds its 2 blobs, and {42} gets the next free index, 2, in it.
  EXPECT_EQ(app.blobs().size(), 2u);
  EXPECT_EQ(app.add_blob(bytes_of({42})), 2u);
}

// Segments [0x4c010, 0x4c020) with 8 file bytes and [0x4c100, 0x4c110).
Application two_segment_tile() {
  Application app;
  // Only the first 8 of these 10 bytes are file bytes; the two 0xee bytes lie past file_size and
  // must not appear in the image.
  auto first = app.add_blob(bytes_of({1, 2, 3, 4, 5, 6, 7, 8, 0xee, 0xee}));
  std::vector<std::uint8_t> second_bytes(0x10);
  for (std::size_t i = 0; i < second_bytes.size(); ++i) second_bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto second = app.add_blob(second_bytes);
  // Tile 3 has no segments and serves the "no loadable segments" case below.
  app.tiles.push_back(TileImage{.physical_tile = 3});
  app.tiles.push_back(TileImage{
      .segments = {Segment{.blob_index = first, .address = 0x4c010, .memory_size = 0x10, .file_size = 8},
                   Segment{.blob_index = second, .address = 0x4c100, .memory_size = 0x10, .file_size = 0x10}},
      .physical_tile = 7});
  return app;
}

TEST(TileImage, TwoSegmentsMakeOneFlatImageFromTheLowestAddress) {
  Application app = two_segment_tile();
  ipu_common::log::ScopedCapture capture;
  auto image = app.tile_image(7);
  // The image runs from the lowest start 0x4c010 to the highest end 0x4c110, which is 0x100 bytes.
  ASSERT_EQ(image.size(), 0x100u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(image[i], i + 1);
  // Offsets 8 to 0xef are zero: first the 8 bytes of the first segment beyond its file size, then
  // the gap before the second segment.
  for (std::size_t i = 8; i < 0xf0; ++i) ASSERT_EQ(image[i], 0) << i;
  // The second segment starts 0x4c100 - 0x4c010 = 0xf0 bytes into the image.
  for (std::size_t i = 0; i < 0x10; ++i) EXPECT_EQ(image[0xf0 + i], 0xa0 + i);

  auto events = capture.find("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, ipu_common::log::Level::Trace);
  EXPECT_EQ(events[0].target, "ipu_package");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("physical_tile")), 7u);
  EXPECT_EQ(std::get<std::string>(*events[0].field("load_base")), "0x4c010");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("image_bytes")), 0x100u);
}

TEST(TileImage, EmptySegmentsWidenTheImageAndLaterSegmentsWin) {
  Application app;
  auto ones = app.add_blob(std::vector<std::uint8_t>(4, 1));
  auto twos = app.add_blob(std::vector<std::uint8_t>(4, 2));
  app.tiles.push_back(TileImage{
      .segments = {Segment{.blob_index = ones, .address = 0x50000, .memory_size = 4, .file_size = 4},
                   Segment{.blob_index = twos, .address = 0x50002, .memory_size = 4, .file_size = 4},
                   Segment{.blob_index = ones, .address = 0x4fff0, .memory_size = 0},
                   Segment{.blob_index = ones, .address = 0x50020, .memory_size = 0}},
      .physical_tile = 1});
  auto image = app.tile_image(1);
  // The empty segments at 0x4fff0 and 0x50020 copy nothing but still set the bounds: 0x50020 -
  // 0x4fff0 = 0x30.
  ASSERT_EQ(image.size(), 0x30u);
  // Offset 0x10 is address 0x50000: the ones fill 0x50000..0x50003, then the twos written from
  // 0x50002 replace two of them, giving 1, 1, 2, 2, 2, 2.
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 0x10, image.begin() + 0x16),
            bytes_of({1, 1, 2, 2, 2, 2}));
}

TEST(TileImage, FirstTileWithTheNumberIsUsed) {
  Application app = two_segment_tile();
  app.tiles.push_back(
      TileImage{.segments = {Segment{.address = 0x4c000, .memory_size = 4}}, .physical_tile = 7});
  // Had the appended tile 7 been used, its single 4-byte segment would have given a 4-byte image.
  EXPECT_EQ(app.tile_image(7).size(), 0x100u);
}

TEST(TileImage, Errors) {
  Application app = two_segment_tile();
  EXPECT_EQ(invalid_message([&] { app.tile_image(8); }), "unknown tile 8");
  EXPECT_EQ(invalid_message([&] { app.tile_image(3); }), "tile has no loadable segments");

  // Copies are bounds-checked even on an application that was not validated.
  auto with_segment = [&](Segment segment) {
    Application bad = two_segment_tile();
    bad.tiles[1].segments.push_back(segment);
    return invalid_message([&] { bad.tile_image(7); });
  };
  // Blob index 2 is past the application's two blobs.
  EXPECT_EQ(with_segment(Segment{.blob_index = 2, .address = 0x4c200, .memory_size = 4}),
            "invalid segment on tile 7");
  // Offset 4 plus 8 file bytes needs 12 bytes, but blob 0 holds only 10.
  EXPECT_EQ(with_segment(Segment{
                .blob_index = 0, .blob_offset = 4, .address = 0x4c200, .memory_size = 8, .file_size = 8}),
            "invalid segment on tile 7");
  // An offset of all ones plus 1 file byte overflows 64 bits.
  EXPECT_EQ(with_segment(Segment{.blob_index = 0,
                                 .blob_offset = ~std::uint64_t{0},
                                 .address = 0x4c200,
                                 .memory_size = 8,
                                 .file_size = 1}),
            "invalid segment on tile 7");
  // File bytes beyond the image's end (file size above memory size).
  EXPECT_EQ(with_segment(Segment{.blob_index = 1, .address = 0x4c200, .memory_size = 4, .file_size = 0x10}),
            "invalid segment on tile 7");
}

}  // namespace
}  // namespace ipu_package

/*
 * Tests `ProfileLayout::decode`, which reads per-tile cycle counters out of a host result buffer.
 * A tile's words start at `output_offset` plus the tile's own offset and are read as little-endian
 * 32-bit values. A boundary tile with n steps reads n+1 words and pairs neighbours into n samples;
 * a pair tile reads a start and an end word per step. Offsets and ranges are checked against the
 * buffer, the first bad tile stops decoding with a RuntimeError, and the clock is passed through
 * to the report.
 */
#include "ipu_runtime/profile/profile_layout.hpp"

#include <gtest/gtest.h>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

// Low byte first: 10 becomes 0A 00 00 00. The `leading_bytes` filler of 0xEE stands for data that
// precedes the profile output, so a wrong `output_offset` reads filler instead of counters.
std::vector<std::uint8_t> words(std::vector<std::uint32_t> values, std::size_t leading_bytes = 0) {
  std::vector<std::uint8_t> out(leading_bytes, 0xEE);
  for (std::uint32_t v : values) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return out;
}

// Every field but name and slot is fixed, so expected samples built with the same call compare
// equal to the decoded ones field by field.
ProfileStep step(std::string name, std::uint32_t slot) {
  return {.name = std::move(name),
          .detail = "kernel",
          .metadata = {{"role", "blocked-gemm"}},
          .slot = slot,
          .phase = 7,
          .third_index = 2,
          .kind = ProfileStepKind::Exchange};
}

// Returns the RuntimeError text, or "decoded" when no error is thrown. The clock argument of 1
// does not matter for these checks.
std::string decode_error(const ProfileLayout& layout, std::span<const std::uint8_t> bytes) {
  try {
    ProfileLayout::decode(layout, bytes, 1);
  } catch (const RuntimeError& error) {
    return error.what();
  }
  return "decoded";
}

TEST(ProfileLayoutTest, DecodesBoundaryWordsAndPairs) {
  // Output starts after 3 bytes; tile 9 holds boundaries 10, 25, 40; tile 4
  // holds pairs (100, 90) (a wrapped counter, kept as read) and (5, 6).
  const auto bytes = words({10, 25, 40, 100, 90, 5, 6}, 3);
  const ProfileLayout layout{
      .tiles = {{.steps = {step("a", 0), step("b", 1)}, .offset = 0, .tile = 9, .boundary = true},
                {.steps = {step("c", 0), step("d", 1)}, .offset = 12, .tile = 4, .boundary = false}},
      .output_offset = 3};
  // The boundary tile has two steps and so reads three words, 12 bytes. That is why the pair tile
  // starts at offset 12: its words 100, 90, 5, 6 follow at bytes 15 to 30 of the 31-byte buffer.
  const auto report = ProfileLayout::decode(layout, bytes, 1'850'000'000);
  EXPECT_EQ(report.clock, 1'850'000'000u);
  ASSERT_EQ(report.tiles.size(), 2u);
  EXPECT_EQ(report.tiles[0].tile, 9u);
  EXPECT_EQ(report.tiles[0].samples,
            (std::vector<ipu_package::CycleSample>{{step("a", 0), 10, 25}, {step("b", 1), 25, 40}}));
  EXPECT_EQ(report.tiles[1].tile, 4u);
  EXPECT_EQ(report.tiles[1].samples,
            (std::vector<ipu_package::CycleSample>{{step("c", 0), 100, 90}, {step("d", 1), 5, 6}}));
}

// A boundary tile with no steps still reads one closing word, so 3 bytes are too few. A pair tile
// with no steps reads nothing, so its offset of 4, exactly the buffer end, is accepted.
TEST(ProfileLayoutTest, EmptyTilesNeedOneWordInBoundaryModeAndNothingInPairs) {
  const auto bytes = words({1});
  const ProfileLayout boundary{.tiles = {{.offset = 0, .tile = 1, .boundary = true}}, .output_offset = 0};
  EXPECT_TRUE(ProfileLayout::decode(boundary, bytes, 1).tiles[0].samples.empty());
  EXPECT_EQ(decode_error(boundary, std::span(bytes).first(3)), "profile tile range exceeds host result");
  const ProfileLayout pairs{.tiles = {{.offset = 4, .tile = 1, .boundary = false}}, .output_offset = 0};
  EXPECT_TRUE(ProfileLayout::decode(pairs, bytes, 1).tiles[0].samples.empty());
}

TEST(ProfileLayoutTest, RangesMustLieInsideTheHostResult) {
  const auto bytes = words({1, 2, 3, 4}, 2);
  const ProfileLayout exact{.tiles = {{.steps = {step("a", 0)}, .offset = 8, .tile = 0, .boundary = false}},
                            .output_offset = 2};
  // The buffer is 2 filler bytes plus 16, so 18 bytes. The output starts at 2 and the tile at 8
  // more, so words are read from byte 10: start 3 and end 4, ending exactly at byte 18. One byte
  // shorter must fail.
  EXPECT_EQ(ProfileLayout::decode(exact, bytes, 1).tiles[0].samples[0].start, 3u);
  EXPECT_EQ(decode_error(exact, std::span(bytes).first(bytes.size() - 1)),
            "profile tile range exceeds host result");

  ProfileLayout past_offset = exact;
  // One past the end of the buffer has its own message. An offset equal to the size is accepted as
  // an offset, and only the tile range then fails.
  past_offset.output_offset = bytes.size() + 1;
  EXPECT_EQ(decode_error(past_offset, bytes), "profile output offset exceeds host result");
  past_offset.output_offset = bytes.size();  // an output of no bytes: the tile does not fit
  EXPECT_EQ(decode_error(past_offset, bytes), "profile tile range exceeds host result");

  ProfileLayout wrapping = exact;
  // Adding this offset to the output start and the 8-byte length overflows 64 bits. The decoder
  // must still report the range error rather than read at a wrapped address.
  wrapping.tiles[0].offset = ~std::uint64_t{0} - 3;
  EXPECT_EQ(decode_error(wrapping, bytes), "profile tile range exceeds host result");

  // The first bad tile stops decoding even after good ones.
  ProfileLayout second_bad = exact;
  // This boundary tile reads two words from byte 2+12=14 to byte 22, past the 18-byte buffer. The
  // good first tile does not save the decode.
  second_bad.tiles.push_back({.steps = {step("b", 0)}, .offset = 12, .tile = 1, .boundary = true});
  EXPECT_EQ(decode_error(second_bad, bytes), "profile tile range exceeds host result");
}

}  // namespace
}  // namespace ipu_runtime

// The program header reader and the minimal executable writer.
#include <gtest/gtest.h>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/load_segments.hpp"
#include "ipu_elf/object_writer.hpp"

namespace ipu_elf {
namespace {

TEST(LoadSegments, WrittenSegmentsReadBackInOrder) {
  std::vector<LoadSegment> segments{
      {0x4c000, 0x20, {1, 2, 3}}, {0x60000, 0, {}}, {0x70000, 8, {9, 9, 9, 9, 9, 9, 9, 9}}};
  const auto bytes = write_load_image(segments);
  const auto read = read_load_segments(bytes);
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].address, segments[i].address);
    EXPECT_EQ(read[i].memory_size, segments[i].memory_size);
    EXPECT_EQ(read[i].contents, segments[i].contents);
  }
}

TEST(LoadSegments, RelocatableObjectHasNoSegmentsAndGarbageIsRefused) {
  ObjectWriter writer;
  writer.add_section({.name = ".text", .contents = {1, 2, 3, 4}});
  // A relocatable object from ObjectWriter yields an empty list rather than an error.
  EXPECT_TRUE(read_load_segments(writer.write()).empty());

  const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'e', 'l', 'f'};
  EXPECT_THROW(read_load_segments(garbage), ElfError);
}

TEST(LoadSegments, SegmentBytesBeyondTheFileAreRefused) {
  auto bytes = write_load_image(std::vector<LoadSegment>{{0x4c000, 4, {1, 2, 3, 4}}});
  // Dropping the last two bytes leaves the segment's file range reaching past the end of the data.
  bytes.resize(bytes.size() - 2);
  try {
    read_load_segments(bytes);
    FAIL() << "expected an error";
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Object);
  }
}

}  // namespace
}  // namespace ipu_elf

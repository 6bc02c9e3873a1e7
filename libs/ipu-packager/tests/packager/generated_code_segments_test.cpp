/*
 * Checks building package segments. Each generated code object becomes one segment at its placed
 * range. Initial buffers of one tile are joined into segments where they touch, and must agree
 * where they overlap. An extra range after the code objects is ignored. A range shorter than its
 * object, a missing range, differing overlapping words or a range past 32 bits raise errors.
 */
#include "ipu_runtime/packager/generated_code_segments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using ::testing::ElementsAre;

TEST(GeneratedCodeSegments, OneSegmentPerPlacedObject) {
  const std::vector<static_codegen::CodeObject> objects{{0, 0x40}, {0x40, 0x58}};
  // A host pool range after the code objects is not code.
  const AddressRanges placement{{0x5c000, 0x5c040}, {0x60000, 0x60018}, {0x64000, 0x64100}};
  // Each segment takes blob 4, the object's start as blob offset, the range start as address and
  // the object's length (0x40, then 0x18) as both sizes.
  EXPECT_THAT(generated_code_segments(objects, placement, 4),
              ElementsAre(ipu_package::Segment{4, 0, 0x5c000, 0x40, 0x40, 5},
                          ipu_package::Segment{4, 0x40, 0x60000, 0x18, 0x18, 5}));
  // 0x3c bytes are four short of the first object's 0x40.
  const AddressRanges short_placement{{0x5c000, 0x5c03c}, {0x60000, 0x60018}};
  EXPECT_EQ(error_text<RuntimeError>([&] { generated_code_segments(objects, short_placement, 4); }),
            "generated code segment exceeds its placement");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              generated_code_segments(objects, {{{0x5c000, 0x5c040}}}, 4);
            }),
            "generated placement omits control-code objects");
}

InitialBuffer buffer(std::uint16_t tile, std::uint32_t address, std::vector<std::uint32_t> words) {
  // Reorders the arguments into the brace order InitialBuffer takes: words, tile, address.
  return InitialBuffer{std::move(words), tile, address};
}

TEST(InitialSegments, TouchingBuffersBecomeOneSegment) {
  ipu_package::Application application;
  std::vector<ipu_package::Segment> segments;
  const std::vector<InitialBuffer> buffers{buffer(1, 0x60008, {3, 4}), buffer(1, 0x60000, {1, 2}),
                                           buffer(2, 0x60000, {9}), buffer(1, 0x70000, {}),
                                           buffer(1, 0x61000, {5})};
  // Buffers on tile 2 and the empty one at 0x70000 yield no segment; 0x60000 {1, 2} and 0x60008
  // {3, 4} are sorted, touch, and join into one 16-byte segment of little-endian words.
  append_initial_segments(application, segments, buffers, 1);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (ipu_package::Segment{segments[0].blob_index, 0, 0x60000, 16, 16, 3}));
  EXPECT_THAT(application.blobs().at(segments[0].blob_index).bytes,
              ElementsAre(1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0));
  EXPECT_EQ(segments[1].address, 0x61000u);
  EXPECT_EQ(segments[1].memory_size, 4u);
}

TEST(InitialSegments, OverlapsMustAgree) {
  ipu_package::Application application;
  std::vector<ipu_package::Segment> segments;
  const std::vector<InitialBuffer> equal{buffer(1, 0x60000, {1, 2}), buffer(1, 0x60004, {2, 3})};
  append_initial_segments(application, segments, equal, 1);
  EXPECT_EQ(segments.size(), 1u);
  // The word at 0x60004 comes from both buffers with the same value, so the union 0x60000..0x6000c
  // is one 12-byte segment.
  EXPECT_EQ(segments[0].memory_size, 12u);

  const std::vector<InitialBuffer> differing{buffer(1, 0x60000, {1, 2}), buffer(1, 0x60004, {0x102})};
  // The same overlapping word given as 2 and as 0x102 is a conflict.
  EXPECT_EQ(error_text<RuntimeError>([&] { append_initial_segments(application, segments, differing, 1); }),
            "conflicting initializers on tile 1");
  const std::vector<InitialBuffer> overflowing{buffer(1, 0xfffffffc, {1, 2})};
  // Eight bytes from 0xfffffffc run past 2^32.
  EXPECT_EQ(error_text<RuntimeError>([&] { append_initial_segments(application, segments, overflowing, 1); }),
            "initializer range overflow");
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Tests the encoder, sizer and decoder of template patch streams for one record segment.
 * serialize_template_patch_range turns the patches that fall in a segment into words, and
 * template_patch_storage_words_range must predict that word count without resolving symbols.
 * apply_template_patch_stream replays a stream onto the segment and returns how many words it
 * consumed. The expected words show the layout: a header whose high half counts 32-word groups and
 * whose low half is the first group's offset, one changed-bit mask per group, type words with a
 * set bit per narrow change, narrow deltas packed two per word with the low half first, then one
 * word per wide delta. Round-trip tests build patches as planning does, and malformed streams must
 * be refused with the segment left unchanged.
 */
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;
using P = StaticTemplatePatchValue;
using W = StaticTemplateRecordWord;
using Words = std::vector<std::uint32_t>;

const StaticSymbols kSymbols{{"veltra_a", 0x60000}, {"veltra_b", 0x60100}, {"veltra_high", 0xFFFFFFF0}};

// Resolves symbolic record words through kSymbols; a name missing from it, such as veltra_c below,
// makes serialization throw.
StaticTemplateResolver resolver() { return symbol_table_resolver(kSymbols); }

// The patches that turn `from` into `to` (same length), as template planning makes them.
StaticTemplatePatchList patches_between(const std::vector<W>& from, const std::vector<W>& to) {
  StaticTemplatePatchList patches;
  // Only differing words get a patch, and the index is stored as 16 bits, which the 0x10000-word
  // rows below reach at their last index 0xFFFF.
  for (std::size_t m = 0; m < from.size(); ++m) {
    if (from[m] != to[m])
      patches.push_back({static_cast<std::uint16_t>(m), template_patch_between(from[m], to[m])});
  }
  return patches;
}

// Wraps plain integers as literal record words so transitions can be written as numbers.
std::vector<W> values(const Words& words) {
  std::vector<W> out;
  for (std::uint32_t v : words) out.push_back(W::value(v));
  return out;
}

TEST(TemplatePatchStream, NarrowAndWideChangesOfOneSegment) {
  // Changes at 3 and 40 lie in groups 0 and 1, so the header is two groups from offset 0, the
  // masks are 0x8 and 0x100 (bit 40 - 32), type word 0x1 marks only the first change narrow, one
  // packed word holds 1, and 70000 = 0x11170 follows as a wide word.
  const StaticTemplatePatchList patches{{3, P::narrow(1)}, {40, P::wide(70000)}};
  const Words expected{0x00020000, 0x00000008, 0x00000100, 0x00000001, 0x00000001, 0x00011170};
  EXPECT_EQ(serialize_template_patch_range(0, 64, patches, resolver()), expected);
  EXPECT_EQ(template_patch_storage_words_range(0, 64, patches), 6u);
}

TEST(TemplatePatchStream, SpanStartsAtTheFirstChangedGroupAndEndsAtTheSegment) {
  // Word 70 is in group 2 of [0, 80), so the span starts at 0x40 with bit 6 set and no masks are
  // written for groups 0 and 1.
  const StaticTemplatePatchList patches{{70, P::narrow(5)}};
  EXPECT_EQ(serialize_template_patch_range(0, 80, patches, resolver()),
            (Words{0x00010040, 0x00000040, 1, 5}));
  // Offsets count from the segment start: the same patch in segment [40, 80).
  EXPECT_EQ(serialize_template_patch_range(40, 80, patches, resolver()),
            (Words{0x00010000, 0x40000000, 1, 5}));
}

TEST(TemplatePatchStream, SegmentWithoutPatchIsOneZeroWord) {
  const StaticTemplatePatchList patches{{2, P::narrow(1)}, {9, P::wide(0x10000)}};
  // Neither patch is inside [3, 9): index 2 is before it and 9 is its exclusive end.
  EXPECT_EQ(serialize_template_patch_range(3, 9, patches, resolver()), (Words{0}));
  EXPECT_EQ(template_patch_storage_words_range(3, 9, patches), 1u);
  EXPECT_EQ(serialize_template_patch_range(0, 0, {}, resolver()), (Words{0}));
  Words segment{5, 6};
  // Replay of a zero header consumes one word and stops, leaving the segment and the trailing
  // 0x00010000 alone.
  EXPECT_EQ(apply_template_patch_stream(Words{0, 0x00010000}, segment), 1u);
  EXPECT_EQ(segment, (Words{5, 6}));
}

TEST(TemplatePatchStream, SymbolicChangesAreResolvedToWideDeltas) {
  const StaticTemplatePatchList patches{{0, P::symbolic(W::symbol("veltra_a"), W::symbol("veltra_b"))}};
  // veltra_a is 0x60000 and veltra_b 0x60100, so the change becomes the wide delta 0x100 under a
  // zero type word.
  EXPECT_EQ(serialize_template_patch_range(0, 1, patches, resolver()), (Words{0x00010000, 1, 0, 0x100}));
  const StaticTemplatePatchList missing{{0, P::symbolic(W::value(0), W::symbol("veltra_c"))}};
  EXPECT_EQ(error_text<RuntimeError>([&] { serialize_template_patch_range(0, 1, missing, resolver()); }),
            "static template references missing veltra_c");
  // Sizing needs no symbol.
  EXPECT_EQ(template_patch_storage_words_range(0, 1, missing), 4u);
}

TEST(TemplatePatchStream, NarrowDeltaIsSignExtended) {
  Words segment{0x10, 0x20, 0x30};
  const Words stream =
      serialize_template_patch_range(0, 3, {{{0, P::narrow(0xFFFF)}, {2, P::narrow(0x8000)}}}, resolver());
  // 0xFFFF and 0x8000 are both narrow (type 0x3) and share one word, the first in its low half.
  EXPECT_EQ(stream, (Words{0x00010000, 0x5, 0x3, 0x8000FFFF}));
  EXPECT_EQ(apply_template_patch_stream(stream, segment), 4u);
  // Sign extension makes the deltas -1 and -0x8000: 0x10 - 1 = 0xF, and 0x30 - 0x8000 wraps to
  // 0xFFFF8030.
  EXPECT_EQ(segment, (Words{0xF, 0x20, 0xFFFF8030}));
}

// Record transitions: each row gives a segment of `from` and the record `to`
// it must become; the patches are made as template planning makes them.
struct Transition {
  const char* name;
  Words from;
  Words to;
  std::size_t start = 0;        // segment [start, from.size())
  Words header_and_masks = {};  // leading words of the stream, when checked
};

std::vector<Transition> transitions() {
  // The rows exercise the narrow/wide boundary: 0x7FFF and -0x8000 are narrow, 0x8000 and -0x7FFF
  // wide, and 0x80000000 to 0x7FFFFFFF is -1 while 0 and 0xFFFFFFFF differ by the full 32-bit
  // range. In the second-segment row the changes at 3 and 5 sit at offsets 0 and 2, giving mask
  // 0x5.
  std::vector<Transition> rows{
      {"no change", {1, 2, 3}, {1, 2, 3}, 0, {0}},
      {"largest narrow deltas", {0, 0x8000, 5}, {0x7FFF, 0, 5}, 0, {0x00010000, 0x3}},
      {"smallest wide deltas", {0, 0x8001, 5}, {0x8000, 0, 5}, 0, {0x00010000, 0x3}},
      {"deltas wrapping 32 bits",
       {0, 0xFFFFFFFF, 0x80000000},
       {0xFFFFFFFF, 0, 0x7FFFFFFF},
       0,
       {0x00010000, 0x7}},
      {"odd narrow count", {1, 1, 1, 1, 1}, {2, 1, 0, 3, 0x10001}, 0, {0x00010000, 0x1D}},
      {"second segment", {1, 1, 1, 1, 1, 1}, {1, 1, 1, 9, 1, 0x40000000}, 3, {0x00010000, 0x5}},
  };
  Words wide_from(100, 0);
  Words wide_to(100, 0);
  // Index 0 stays 0; every third index from 3 gets a multiple of 0x10000 (wide) and the rest a
  // small narrow delta, leaving 99 changes and so four type words.
  for (std::size_t i = 0; i < 100; ++i)
    wide_to[i] = i % 3 == 0 ? 0x10000u * std::uint32_t(i) : std::uint32_t(i);
  rows.push_back({"ninety-nine changes need four type words", wide_from, wide_to, 0, {}});
  Words spread_from(0x10000, 7);
  Words spread_to = spread_from;
  spread_to[0] = 8;
  spread_to[0xFFFF] = 0x80000007;
  // Changes at the first and last of 0x10000 words span 0x800 groups from offset 0.
  rows.push_back({"widest span of u16 words", spread_from, spread_to, 0, {0x08000000, 0x1}});
  Words last_to = spread_from;
  last_to[0xFFFF] = 6;
  // Only word 0xFFFF changes: one group at 0xFFE0 with bit 31; from segment start 0x8000 the same
  // word sits at 0x7FE0 + 31.
  rows.push_back({"last u16 word", spread_from, last_to, 0, {0x0001FFE0, 0x80000000}});
  rows.push_back(
      {"last u16 word in a second segment", spread_from, last_to, 0x8000, {0x00017FE0, 0x80000000}});
  return rows;
}

TEST(TemplatePatchStream, EncodeSizeAndReplayRoundTrip) {
  for (const Transition& row : transitions()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.from.size(), row.to.size());
    const StaticTemplatePatchList patches = patches_between(values(row.from), values(row.to));
    const std::size_t end = row.from.size();
    const Words stream = serialize_template_patch_range(row.start, end, patches, resolver());
    EXPECT_EQ(template_patch_storage_words_range(row.start, end, patches), stream.size());
    ASSERT_GE(stream.size(), row.header_and_masks.size());
    EXPECT_EQ(Words(stream.begin(), stream.begin() + row.header_and_masks.size()), row.header_and_masks);

    Words record = row.from;
    // Replay touches only the span from start, so words before it keep their from values, which is
    // why expected takes to only from start on.
    const auto segment = std::span(record).subspan(row.start);
    EXPECT_EQ(apply_template_patch_stream(stream, segment), stream.size());
    Words expected = row.from;
    std::copy(row.to.begin() + row.start, row.to.end(), expected.begin() + row.start);
    EXPECT_EQ(record, expected);
  }
}

TEST(TemplatePatchStream, RandomTransitionsRoundTrip) {
  std::mt19937 random(31);
  const std::uint32_t deltas[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF8000, 0xFFFF7FFF, 0xFFFFFFFF, 0x10000};
  for (int round = 0; round < 300; ++round) {
    // Picks 0-7 add a boundary delta (pick 0 adds nothing), 8-11 keep the word and 12-15 draw a
    // fresh value; the fixed seed makes every run draw the same rows.
    const std::size_t length = 1 + random() % 300;
    Words from(length);
    Words to(length);
    for (std::size_t m = 0; m < length; ++m) {
      from[m] = random();
      const std::uint32_t pick = random() % 16;
      to[m] = pick < 8 ? from[m] + deltas[pick] : pick < 12 ? from[m] : static_cast<std::uint32_t>(random());
    }
    const StaticTemplatePatchList patches = patches_between(values(from), values(to));
    const std::size_t h = first_segment_words_for(length);
    Words record = from;
    // Each segment from the split gets its own stream replayed into its own subspan; the record
    // must equal to only after all segments.
    for (const RecordSegment& segment : template_record_segments(length, h)) {
      const Words stream = serialize_template_patch_range(segment.start, segment.end, patches, resolver());
      ASSERT_EQ(template_patch_storage_words_range(segment.start, segment.end, patches), stream.size());
      const auto words = std::span(record).subspan(segment.start, segment.end - segment.start);
      ASSERT_EQ(apply_template_patch_stream(stream, words), stream.size());
    }
    ASSERT_EQ(record, to) << "round " << round;
  }
}

TEST(TemplatePatchStream, DecodingRefusesMalformedStreams) {
  struct Case {
    Words stream;
    const char* message;
  };
  // Each stream ends before the part its message names: two groups but one mask; mask 0x7 with
  // type 0x7 needs two packed narrow words; mask 0x3 with type 0x1 lacks its wide word; mask bit
  // 10 and start offset 32 reach past the 10-word segment; a zero group count with a nonzero
  // offset is an invalid span.
  const Case cases[] = {
      {{}, "static template patch is empty"},
      {{0x00000020}, "static template patch has an invalid span"},
      {{0x00020000, 0x1}, "static template patch truncates changed masks"},
      {{0x00010000, 0x1}, "static template patch truncates type masks"},
      {{0x00010000, 0x7, 0x7}, "static template patch truncates narrow values"},
      {{0x00010000, 0x7, 0x7, 0x00010001}, "static template patch truncates narrow values"},
      {{0x00010000, 0x3, 0x1, 0x1}, "static template patch truncates wide values"},
      {{0x00010000, 0x400, 0x1, 0x1}, "static template patch writes beyond its record segment"},
      {{0x00010020, 0x1, 0x1, 0x1}, "static template patch writes beyond its record segment"},
  };
  for (const Case& c : cases) {
    Words segment(10, 0x55);
    EXPECT_EQ(error_text<RuntimeError>([&] { apply_template_patch_stream(c.stream, segment); }), c.message);
    // Checking the segment after each failure means decoding may not write part of a change before
    // refusing.
    EXPECT_EQ(segment, Words(10, 0x55)) << c.message;
  }
}

TEST(TemplatePatchStream, TypeBitsPastTheChangesAreIgnored) {
  Words segment{1, 1};
  // One change, a wide one; the type word's spare bits are set.
  EXPECT_EQ(apply_template_patch_stream(Words{0x00010000, 0x2, 0xFFFFFFFE, 0x10}, segment), 4u);
  // Type bit 0 is clear, so the one change at word 1 is wide and adds 0x10 to 1; the other set
  // bits are ignored.
  EXPECT_EQ(segment, (Words{1, 0x11}));
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

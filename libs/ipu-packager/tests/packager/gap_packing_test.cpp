/*
 * Checks the gap-packing helpers: merging address ranges, best-fit packing of given object ranges
 * into free gaps, and packing bare sizes at a chosen alignment. The cases pin the placement order
 * (largest first, ties to the earlier gap) and eight-byte alignment in the range packer. They also
 * require refusal of any aligned start or end that would wrap past 32 bits, and the exact failure
 * text naming size, label, tile, free bytes and largest gap.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "ipu_runtime/packager/gap_packing.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using R = AddressRange;

TEST(MergeAddressRanges, SortsDropsEmptyAndJoinsOverlappingOrTouching) {
  struct Case {
    AddressRanges in, out;
  };
  // The first case sorts, joins touching ranges and drops the empty 0x90..0x90; inverted and
  // zero-length ranges vanish; a contained range joins its host but the one-byte hole at 0x50
  // keeps 0x51..0x60 apart; ranges just under 2^32 join without wrapping and sort after {0, 1}.
  const std::vector<Case> cases = {
      {{{0x60, 0x80}, {0x40, 0x60}, {0x90, 0x90}}, {{0x40, 0x80}}},
      {{}, {}},
      {{{5, 3}, {7, 7}}, {}},
      {{{0x10, 0x50}, {0x20, 0x30}, {0x51, 0x60}}, {{0x10, 0x50}, {0x51, 0x60}}},
      {{{0xfffffff0, 0xffffffff}, {0, 1}, {0xffffff00, 0xfffffff8}}, {{0, 1}, {0xffffff00, 0xffffffff}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_address_ranges(c.in), c.out);
}

TEST(PackObjects, BestFitOnEightByteBoundaries) {
  const AddressRanges objects = {{0x1000, 0x1018}};
  // The 0x18-byte object: 0x104 aligns to 0x108 and 0x108..0x120 is exactly 0x18, a remainder of 0
  // that beats 0xe8 in the second gap; used holds only the placed range.
  const PackedObjects packed =
      pack_objects_in_gaps(3, objects, {{0x104, 0x120}, {0x200, 0x300}}, "static executable");
  EXPECT_EQ(packed.addresses, (std::map<std::uint32_t, std::uint32_t>{{0x1000, 0x108}}));
  EXPECT_EQ(packed.used, (AddressRanges{{0x108, 0x120}}));
}

TEST(PackObjects, TieKeepsTheEarlierGapAndASmallerRemainderWins) {
  struct Case {
    const char* name;
    AddressRanges gaps;
    std::uint32_t address;
  };
  // For the 0x40-byte object: remainders 0 and 0 keep the first gap; 0x40 and 0 pick the second;
  // 0x101 aligns to 0x108, whose end 0x148 passes 0x140, so only the second gap fits.
  const std::vector<Case> cases = {
      {"equal remainders", {{0x100, 0x140}, {0x200, 0x240}}, 0x100},
      {"later gap fits tighter", {{0x100, 0x180}, {0x200, 0x240}}, 0x200},
      {"first gap too small after alignment", {{0x101, 0x140}, {0x200, 0x280}}, 0x200},
  };
  const AddressRanges objects = {{0, 0x40}};
  for (const Case& c : cases) {
    EXPECT_EQ(pack_objects_in_gaps(0, objects, c.gaps, "x").addresses.at(0), c.address) << c.name;
  }
}

TEST(PackObjects, LargestFirstAndDisjointInsideTheGaps) {
  const AddressRanges objects = {{0x10, 0x18}, {0x20, 0x60}, {0x60, 0x70}, {0x80, 0x80}};
  const AddressRanges gaps = {{0x1000, 0x1050}, {0x2000, 0x2020}};
  // Largest first: 0x40 fits only the 0x50 gap, at 0x1000; 0x10 then fills 0x1040..0x1050 exactly;
  // 8 goes to 0x2000; the empty object lands at 0x1050, where the first gap's remainder is zero.
  const PackedObjects packed = pack_objects_in_gaps(0, objects, gaps, "static executable");
  EXPECT_EQ(packed.addresses, (std::map<std::uint32_t, std::uint32_t>{
                                  {0x10, 0x2000}, {0x20, 0x1000}, {0x60, 0x1040}, {0x80, 0x1050}}));
  // The zero-size object's empty range touches the one below it and joins it.
  EXPECT_EQ(packed.used, (AddressRanges{{0x1000, 0x1050}, {0x2000, 0x2008}}));
}

TEST(PackObjects, FailureNamesSizeLabelTileAndFreeSpace) {
  const AddressRanges objects = {{0, 0x20}, {0x100, 0x130}};
  // The 0x30-byte object goes first and fills 0x100..0x130, leaving only 16 bytes for the 32-byte
  // one, so the reported size is the one that failed.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              pack_objects_in_gaps(7, objects, {{0x100, 0x130}, {0x200, 0x210}}, "static executable");
            }),
            "no tile-memory gap can hold a 32-byte static executable object on tile 7: 16 free bytes, "
            "16-byte largest gap");
  // With no gaps the first object tried, the 48-byte one, is the one reported.
  EXPECT_EQ(error_text<RuntimeError>([&] { pack_objects_in_gaps(1, objects, {}, "static executable"); }),
            "no tile-memory gap can hold a 48-byte static executable object on tile 1: 0 free bytes, "
            "0-byte largest gap");
}

// Alignment near the top of the address space must not wrap to a low address.
TEST(PackObjects, AlignmentThatWouldWrapFitsNowhere) {
  struct Case {
    const char* name;
    R gap;
    std::uint32_t bytes;
    bool fits;
  };
  // 0xfffffff9 aligns up to 2^32; 0x10 bytes from 0xfffffff0 would run past the gap's end at
  // 0xffffffff; 0xf bytes end exactly there.
  const std::vector<Case> cases = {
      {"aligned start wraps", {0xfffffff9, 0xffffffff}, 1, false},
      {"end would overflow", {0xfffffff0, 0xffffffff}, 0x10, false},
      {"fills up to the last address", {0xfffffff0, 0xffffffff}, 0xf, true},
      {"whole 32-bit gap", {0, 0xffffffff}, 0xffffffff, true},
  };
  for (const Case& c : cases) {
    const AddressRanges objects = {{0, c.bytes}};
    const std::string text =
        error_text<RuntimeError>([&] { pack_objects_in_gaps(0, objects, {c.gap}, "x"); });
    // A case fits exactly when nothing is thrown, which error_text reports as "no error".
    EXPECT_EQ(text == "no error", c.fits) << c.name << ": " << text;
  }
}

TEST(PackSizedObjects, SizesRoundUpToTheAlignmentLargestFirst) {
  const std::vector<std::uint32_t> sizes = {6, 8};
  // 6 rounds up to 8; results follow input order, and the size that was already 8 took 0x100.
  EXPECT_EQ(pack_sized_objects_in_gaps(0, sizes, {{0x100, 0x110}}, 4, "static data"),
            (AddressRanges{{0x108, 0x110}, {0x100, 0x108}}));
  const std::vector<std::uint32_t> code = {0x30, 0x11};
  // 0x11 rounds to 0x18; 0x30 takes the first gap from 0x108 (0x103 aligned), leaving 8 bytes
  // there, so 0x18 goes to 0x208 in the second.
  EXPECT_EQ(pack_sized_objects_in_gaps(0, code, {{0x103, 0x140}, {0x204, 0x228}}, 8, "generated-code"),
            (AddressRanges{{0x108, 0x138}, {0x208, 0x220}}));
  // No sizes and no gaps give no ranges and no error.
  EXPECT_TRUE(pack_sized_objects_in_gaps(0, {}, {}, 8, "generated-code").empty());
}

TEST(PackSizedObjects, RefusesBadRequestsAndSizesWhoseAlignmentWraps) {
  struct Case {
    std::vector<std::uint32_t> sizes;
    std::uint32_t alignment;
    std::string text;
  };
  // Alignments 3 and 0 and a zero size are rejected as bad requests; a size larger than the single
  // 0x20-byte gap fails with the gap report.
  const std::vector<Case> cases = {
      {{4}, 3, "invalid static data placement request"},
      {{4}, 0, "invalid static data placement request"},
      {{4, 0}, 4, "invalid static data placement request"},
      {{0x100},
       4,
       "no tile-memory gap can hold a 256-byte static data object on tile 2: 32 free bytes, 32-byte largest "
       "gap"},
      // 0xfffffffd rounded up to 4 is 2^32, not 0.
      {{0xfffffffd},
       4,
       "no tile-memory gap can hold a 4294967296-byte static data object on tile 2: 32 free bytes, "
       "32-byte largest gap"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text<RuntimeError>([&] {
                pack_sized_objects_in_gaps(2, c.sizes, {{0x100, 0x120}}, c.alignment, "static data");
              }),
              c.text);
  }
}

}  // namespace
}  // namespace ipu_runtime

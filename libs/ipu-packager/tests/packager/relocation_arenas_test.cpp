/*
 * Checks how relocation_arenas_for_allocation turns the policy's arenas into relocation pieces for
 * one allocation record. Each arena is cut at the edges of the interleaved element and clipped to
 * the data window. When the interleaved element is required, only the piece inside it is kept.
 * When no piece is left, a RuntimeError names the tensor and the tile.
 */
#include "ipu_runtime/packager/relocation_arenas.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::SramRegion;
using packager_test::error_text;

// One 0x100-byte allocation at 0x7c000; its tensor id 7 and tile 3 are what both refusal messages
// quote.
const AllocationRecord kRecord{
    .tensor = ipu_compiler::TensorId{7}, .tile = 3, .address = 0x7c000, .bytes = 0x100};

TEST(RelocationArenas, CutsAtTheInterleavedElementAndClipsToTheDataWindow) {
  const std::vector<SramRegion> arena{{0x7c000, 0x90000, true}};
  // Unrestricted, the single arena comes back as three pieces split at 0x80000 and 0x88000, each
  // keeping the arena's flag.
  EXPECT_EQ(relocation_arenas_for_allocation(kRecord, arena, false),
            (std::vector<SramRegion>{
                {0x7c000, 0x80000, true}, {0x80000, 0x88000, true}, {0x88000, 0x90000, true}}));
  // Required interleaved: only the 0x80000..0x88000 piece survives.
  EXPECT_EQ(relocation_arenas_for_allocation(kRecord, arena, true),
            (std::vector<SramRegion>{{0x80000, 0x88000, true}}));
  // Pieces keep the order of their arenas; nothing below 0x4c000 or above
  // 0xe7bb0 is given out.
  const std::vector<SramRegion> wide{{0xe0000, 0xf0000, false}, {0x40000, 0x50000, false}};
  EXPECT_EQ(relocation_arenas_for_allocation(kRecord, wide, false),
            (std::vector<SramRegion>{{0xe0000, 0xe7bb0, false}, {0x4c000, 0x50000, false}}));
}

TEST(RelocationArenas, RefusesWhenNoArenaRemains) {
  const std::vector<SramRegion> low{{0x58000, 0x80000, false}};
  // The arena ends at 0x80000, so no interleaved piece exists and the requirement cannot be met.
  EXPECT_EQ(error_text<RuntimeError>([&] { relocation_arenas_for_allocation(kRecord, low, true); }),
            "memory policy has no required interleaved relocation arena for tensor 7 on tile 3");
  EXPECT_EQ(error_text<RuntimeError>([&] { relocation_arenas_for_allocation(kRecord, {}, false); }),
            "memory policy has no compatible relocation arena for tensor 7 on tile 3");
}

}  // namespace
}  // namespace ipu_runtime

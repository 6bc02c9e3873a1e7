/*
 * Tests partition_address_window, which groups buffer requirements, each tied to one tile, into
 * waves of requirement indices. Each wave fits a per-tile address window once every buffer is
 * padded to the alignment. The tests also cover the memory errors it raises for bad arguments and
 * for buffers the window cannot hold.
 */
#include "ipu_compiler/gemm/address_window.hpp"

#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::placement {
namespace {

using Waves = std::vector<std::vector<std::size_t>>;

// Runs the partition and returns the text of the Memory-kind CompileError it throws.
std::string memory_message(const std::vector<WindowRequirement>& requirements, std::uint16_t tiles,
                           std::uint32_t start, std::uint32_t end, std::uint32_t alignment) {
  return test_support::error_text_of_kind(CompileError::Kind::Memory, [&] {
    partition_address_window(requirements, tiles, start, end, alignment);
  });
}

TEST(AddressWindow, RequirementsThatDoNotFitWaitForALaterWave) {
  // Two needs of one tile that together exceed the 32 KiB window, and a need
  // of another tile that fits beside the first.
  const std::vector<WindowRequirement> requirements = {{{20000}, 0}, {{16000}, 0}, {{100, 30}, 1}, {{}, 0}};
  // 20000 + 16000 exceeds the 0x8000-byte window on tile 0, so requirement 1 moves to a second
  // wave. Tile 1's need and the empty one join wave 0.
  EXPECT_EQ(partition_address_window(requirements, 2, 0x50000, 0x58000, 32), (Waves{{0, 2, 3}, {1}}));
  EXPECT_TRUE(partition_address_window({}, 2, 0x50000, 0x58000, 32).empty());
}

TEST(AddressWindow, AlignmentPadsEveryBuffer) {
  // 3 x 12 bytes: padded to 32 each they take 96 bytes, so only two fit 64.
  const std::vector<WindowRequirement> requirements = {{{12, 12}, 0}, {{12}, 0}};
  EXPECT_EQ(partition_address_window(requirements, 1, 0, 64, 32), (Waves{{0}, {1}}));
  EXPECT_EQ(partition_address_window(requirements, 1, 0, 64, 4), (Waves{{0, 1}}));
}

TEST(AddressWindow, Refusals) {
  const std::string invalid = "SRAM allocation failed: invalid per-tile address-window requirements";
  // Refused in turn: zero tiles, an empty window, alignment 0, alignment 24, and a tile index past
  // the last tile.
  EXPECT_EQ(memory_message({{{8}, 0}}, 0, 0x50000, 0x58000, 32), invalid);
  EXPECT_EQ(memory_message({{{8}, 0}}, 1, 0x58000, 0x58000, 32), invalid);
  EXPECT_EQ(memory_message({{{8}, 0}}, 1, 0x50000, 0x58000, 0), invalid);
  EXPECT_EQ(memory_message({{{8}, 0}}, 1, 0x50000, 0x58000, 24), invalid);
  EXPECT_EQ(memory_message({{{8}, 1}}, 1, 0x50000, 0x58000, 32), invalid);
  // 32769 is one byte over 0x58000 − 0x50000 = 32768.
  EXPECT_EQ(memory_message({{{20000}, 0}, {{32769}, 3}}, 4, 0x50000, 0x58000, 32),
            "SRAM allocation failed: one operation requires more than 32768 bytes in tile 3 "
            "address window");
  // 0xFFFFFFF0 + 0x20 passes 2^32.
  EXPECT_EQ(memory_message({{{0xFFFFFFF0u, 0x20}, 0}}, 1, 0x10, 0xFFFFFFFFu, 1),
            "SRAM allocation failed: address-window allocation overflow");
}

}  // namespace
}  // namespace ipu_compiler::placement

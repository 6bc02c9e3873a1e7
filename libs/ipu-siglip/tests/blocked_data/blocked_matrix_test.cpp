/*
 * Tests serialising a grid of block placements into host byte streams, both f16 and block-scaled
 * f8, and building their binding slices. grid makes placements with distinct tiles and addresses.
 * element gives a fixed matrix with one large outlier. reference rebuilds the expected stream
 * element by element through block_coordinates, so each serialiser is checked against the order
 * definitions. Further tests cover independence from the worker count, empty and zero-sized
 * blocks, slice layout and the 16-bit count wrap.
 */
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ipu_common/half.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::blocked_data {
namespace {

// A grid of blocks of block_rows x block_columns over rows x columns, row
// blocks outermost, on tiles 0, 1, 2, ... at addresses 0x90000 + 0x100 k.
std::vector<BlockPlacement> grid(std::uint16_t rows, std::uint16_t columns, std::uint16_t block_rows,
                                 std::uint16_t block_columns) {
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t r = 0; r < rows; r = static_cast<std::uint16_t>(r + block_rows)) {
    for (std::uint16_t c = 0; c < columns; c = static_cast<std::uint16_t>(c + block_columns)) {
      BlockPlacement block;
      // Tensor ids start at 1 and tiles at 0, so each block's id is its tile plus one.
      block.tensor = ipu_compiler::TensorId{blocks.size() + 1};
      block.tile = static_cast<std::uint16_t>(blocks.size());
      block.address = 0x90000 + 0x100 * static_cast<std::uint32_t>(blocks.size());
      // The block index is the start divided by the block size, so row 64 with 32-row blocks is
      // block row 2.
      block.block_row = r / block_rows;
      block.block_column = c / block_columns;
      block.row_start = r;
      block.rows = block_rows;
      block.column_start = c;
      block.columns = block_columns;
      blocks.push_back(block);
    }
  }
  return blocks;
}

float element(std::uint16_t r, std::uint16_t c) {
  // A repeating pattern from -15 to about 20.5, plus a single 1e6 outlier at row 5, column 3 that
  // forces its block to a much larger f8 scale.
  return static_cast<float>((r * 7 + c * 13) % 97) * 0.37f - 15.0f + (r == 5 && c == 3 ? 1e6f : 0.0f);
}

// The expected stream from the coordinate function, element by element.
template <typename Encode>
HostBytes reference(std::span<const BlockPlacement> blocks, BlockOrder order, Encode encode) {
  HostBytes out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& block = blocks[b];
    // Uses the same 16-bit count and coordinate function as the serialisers, so wrapped blocks
    // agree with them too.
    for (std::uint32_t i = 0; i < block_element_count(block.rows, block.columns); ++i) {
      const auto at = block_coordinates(order, block.rows, block.columns, static_cast<std::uint16_t>(i));
      // encode gets the block index so the f8 reference can pick that block's scale.
      encode(out, b,
             element(static_cast<std::uint16_t>(block.row_start + at.row),
                     static_cast<std::uint16_t>(block.column_start + at.column)));
    }
  }
  return out;
}

TEST(BlockedMatrix, F16StreamFollowsTheBlockOrder) {
  const auto blocks = grid(96, 64, 32, 16);
  for (const BlockOrder order : {BlockOrder{1}, kGemmWeightOrder, kBiasOrder}) {
    const auto expected = reference(blocks, order, [](auto& out, std::size_t, float v) {
      const auto half = ipu_common::f32_to_f16_bits(v);
      // Low byte of the half first, then the high byte.
      out.push_back(static_cast<std::uint8_t>(half & 0xFF));
      out.push_back(static_cast<std::uint8_t>(half >> 8));
    });
    EXPECT_EQ(blocked_matrix_f16(blocks, order, element), expected) << int{order};
  }
}

TEST(BlockedMatrix, F8StreamUsesEachBlocksScale) {
  const auto blocks = grid(96, 64, 32, 16);
  const auto scales = f143_block_scales(blocks, element);
  ASSERT_EQ(scales.size(), blocks.size());
  EXPECT_EQ(scales[0], 13);  // the block holding 1e6 (row 5, column 3)
  EXPECT_EQ(scales[1], -3);  // amax below 30: 30 / 240 needs 2^-3
  for (const BlockOrder order : {kGemmWeightOrder, kNativeF8WeightOrder}) {
    const auto expected = reference(blocks, order, [&](auto& out, std::size_t b, float v) {
      out.push_back(f143_encode_scaled(v, scales[b]));
    });
    EXPECT_EQ(blocked_matrix_f8_f143_by_block(blocks, order, scales, element), expected) << int{order};
  }
}

TEST(BlockedMatrix, ResultsDoNotDependOnTheNumberOfWorkers) {
  // 320 / 32 = 10 row blocks by 320 / 16 = 20 column blocks.
  const auto blocks = grid(320, 320, 32, 16);  // 200 blocks: four chunks
  const auto scales = f143_block_scales(blocks, element);
  const auto f16 = blocked_matrix_f16(blocks, kGemmWeightOrder, element);
  const auto f8 = blocked_matrix_f8_f143_by_block(blocks, kNativeF8WeightOrder, scales, element);
  // Results from the default worker count are compared with a single worker, and the count is set
  // back to 0 afterwards.
  ipu_common::set_thread_count(1);
  EXPECT_EQ(f143_block_scales(blocks, element), scales);
  EXPECT_EQ(blocked_matrix_f16(blocks, kGemmWeightOrder, element), f16);
  EXPECT_EQ(blocked_matrix_f8_f143_by_block(blocks, kNativeF8WeightOrder, scales, element), f8);
  ipu_common::set_thread_count(0);
}

TEST(BlockedMatrix, EmptyAndZeroSizedBlocks) {
  const std::vector<BlockPlacement> none;
  EXPECT_TRUE(blocked_matrix_f16(none, kGemmWeightOrder, element).empty());
  EXPECT_TRUE(block_binding_typed("w", 0, 0, none, "f16", 2).slices.empty());

  auto blocks = grid(32, 32, 16, 16);
  // With block 1 zero rows high and block 2 zero columns wide, only blocks 0 and 3 give 256
  // elements each: 1024 bytes in f16.
  blocks[1].rows = 0;
  blocks[2].columns = 0;
  const auto bytes = blocked_matrix_f16(blocks, kGemmWeightOrder, element);
  EXPECT_EQ(bytes.size(), 2u * 2 * 256);
  const auto binding = block_binding_typed("w", 32, 32, blocks, "f16", 2);
  EXPECT_EQ(binding.slices[1].length, 0u);
  EXPECT_EQ(binding.slices[2].length, 0u);
  // Block 3 starts after block 0's 256 two-byte elements, at offset 512, because the empty blocks
  // take no space.
  EXPECT_EQ(binding.slices[3].host_offset, 512u);
}

TEST(BlockedMatrix, BindingSlicesFollowTheBlocks) {
  // 32 x 48 in 32 x 16 blocks gives three blocks of 512 one-byte elements, so host offsets step by
  // 512 and addresses follow grid's 0x100 stride.
  const auto blocks = grid(32, 48, 32, 16);
  const auto binding =
      block_binding_typed("encoder_layer_00.qkv.weight", 32, 48, blocks, "f8-f143-block-scaled", 1);
  EXPECT_EQ(binding.name, "encoder_layer_00.qkv.weight");
  EXPECT_EQ(binding.element_type, "f8-f143-block-scaled");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{32, 48}));
  EXPECT_EQ(binding.slices, (std::vector<ipu_package::HostSlice>{
                                {0, 512, 0, 0x90000}, {512, 512, 2, 0x90100}, {1024, 512, 64, 0x90200}}));
}

// A block of 65536 elements counts 0 in 16 bits: it serialises to nothing
// while its binding slice keeps the full length, so the two disagree.
TEST(BlockedMatrix, OversizedBlockWrapsToNoBytes) {
  const auto blocks = grid(256, 256, 256, 256);
  EXPECT_TRUE(blocked_matrix_f16(blocks, kGemmWeightOrder, element).empty());
  // 256 x 256 elements at 2 bytes each is 131072.
  EXPECT_EQ(block_binding_typed("w", 256, 256, blocks, "f16", 2).slices[0].length, 131072u);
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

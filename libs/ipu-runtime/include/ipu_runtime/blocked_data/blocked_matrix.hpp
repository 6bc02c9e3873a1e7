// Blocked host tensors: the bytes of a matrix that the GEMM planner cut into
// blocks (one BlockPlacement each), block after block in block order, each
// block's elements in its block order, encoded as FP16 or as block-scaled FP8
// f143, together with the host binding whose slice k covers block k. The
// element function gives the 32-bit float at a logical (row, column) of the
// matrix (row and column sums taken in 16 bits). The conversions run on the
// thread pool in chunks of 64 blocks, each writing its own part of the one
// output buffer, so the result does not depend on the number of workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_runtime/blocked_data/binding.hpp"
#include "ipu_runtime/blocked_data/block_order.hpp"
#include "ipu_runtime/blocked_data/f143.hpp"
#include "ipu_runtime/blocked_data/f16.hpp"

namespace ipu_runtime::blocked_data {

using ipu_compiler::BlockPlacement;

inline constexpr std::size_t kBlocksPerChunk = 64;

namespace detail {

// Byte offset of every block's data and the total at the end (block count
// + 1 entries), each block holding block_element_count elements.
std::vector<std::size_t> block_byte_offsets(std::span<const BlockPlacement> blocks,
                                            std::size_t element_bytes);

// Runs fn(first, end) for every chunk of 64 blocks on the thread pool.
template <typename Fn>
void for_each_block_chunk(std::size_t block_count, Fn&& fn) {
  const std::size_t chunks = (block_count + kBlocksPerChunk - 1) / kBlocksPerChunk;
  ipu_common::parallel_for_index(chunks, [&](std::size_t chunk) {
    const std::size_t first = chunk * kBlocksPerChunk;
    fn(first, std::min(block_count, first + kBlocksPerChunk));
  });
}

// Calls visit(value) for every element of the block in its block order.
template <typename Element, typename Visit>
void visit_block_values(const BlockPlacement& block, BlockOrder order, const Element& element,
                        Visit&& visit) {
  for_each_in_block_order(order, block.rows, block.columns, [&](std::uint16_t r, std::uint16_t c) {
    visit(static_cast<float>(element(static_cast<std::uint16_t>(block.row_start + r),
                                     static_cast<std::uint16_t>(block.column_start + c))));
  });
}

}  // namespace detail

// The FP16 bytes of all blocks (2 per element, little-endian).
template <typename Element>
std::vector<std::uint8_t> blocked_matrix_f16(std::span<const BlockPlacement> blocks, BlockOrder order,
                                             const Element& element) {
  const auto offsets = detail::block_byte_offsets(blocks, 2);
  std::vector<std::uint8_t> bytes(offsets.back());
  detail::for_each_block_chunk(blocks.size(), [&](std::size_t first, std::size_t end) {
    std::vector<float> values;
    for (std::size_t b = first; b < end; ++b) {
      values.clear();
      values.reserve(block_element_count(blocks[b].rows, blocks[b].columns));
      detail::visit_block_values(blocks[b], order, element, [&](float v) { values.push_back(v); });
      convert_f32_to_f16(values, reinterpret_cast<std::byte*>(bytes.data() + offsets[b]));
    }
  });
  return bytes;
}

// One scale exponent per block: the scale rule over the block's elements
// (all rows x columns of them), in block order.
template <typename Element>
std::vector<std::int8_t> f143_block_scales(std::span<const BlockPlacement> blocks, const Element& element) {
  std::vector<std::int8_t> scales(blocks.size());
  detail::for_each_block_chunk(blocks.size(), [&](std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
      const auto& block = blocks[b];
      float amax = 0.0f;
      for (std::uint32_t r = 0; r < block.rows; ++r) {
        const auto row = static_cast<std::uint16_t>(block.row_start + r);
        for (std::uint32_t c = 0; c < block.columns; ++c) {
          amax = f143_fold_amax(amax, static_cast<float>(element(row, static_cast<std::uint16_t>(block.column_start + c))));
        }
      }
      scales[b] = f143_scale_of_amax(amax);
    }
  });
  return scales;
}

// The FP8 f143 bytes of all blocks (1 per element), block k encoded with
// scales[k]. A scale list of another length than the block list stops the
// run (callers compute it from the same blocks).
template <typename Element>
std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks,
                                                          BlockOrder order,
                                                          std::span<const std::int8_t> scales,
                                                          const Element& element);

// The binding of a blocked tensor: shape [dim0, dim1], one slice per block in
// order (running host offset, element_bytes x rows x columns, the C600
// physical tile of the block's tile, the block address). Throws RuntimeError
// "host binding size overflow" when a length or offset leaves 64 bits.
ipu_package::Binding block_binding_typed(std::string_view name, std::uint16_t dim0, std::uint16_t dim1,
                                         std::span<const BlockPlacement> blocks,
                                         std::string_view element_type, std::size_t element_bytes);

namespace detail {
void check_scale_count(std::size_t blocks, std::size_t scales);
}  // namespace detail

template <typename Element>
std::vector<std::uint8_t> blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks,
                                                          BlockOrder order,
                                                          std::span<const std::int8_t> scales,
                                                          const Element& element) {
  detail::check_scale_count(blocks.size(), scales.size());
  const auto offsets = detail::block_byte_offsets(blocks, 1);
  std::vector<std::uint8_t> bytes(offsets.back());
  detail::for_each_block_chunk(blocks.size(), [&](std::size_t first, std::size_t end) {
    for (std::size_t b = first; b < end; ++b) {
      const float inverse = f143_inverse_scale(scales[b]);
      std::uint8_t* out = bytes.data() + offsets[b];
      detail::visit_block_values(blocks[b], order, element,
                                 [&](float v) { *out++ = f143_encode(v * inverse); });
    }
  });
  return bytes;
}

}  // namespace ipu_runtime::blocked_data

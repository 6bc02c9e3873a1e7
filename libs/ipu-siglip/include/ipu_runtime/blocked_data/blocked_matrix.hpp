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
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_package/binding.hpp"
#include "ipu_runtime/blocked_data/block_order.hpp"
#include "ipu_runtime/blocked_data/f143.hpp"
#include "ipu_runtime/blocked_data/f16.hpp"
#include "ipu_runtime/blocked_data/host_bytes.hpp"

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

// A worker's scratch list of one block's values (resized without zeroing).
using BlockValues = std::vector<float, UninitialisedAllocator<float>>;

// Writes the block's elements in its block order to `values` (resized to
// the block's element count) and returns them.
template <typename Element>
std::span<const float> gather_block(const BlockPlacement& block, BlockOrder order, const Element& element,
                                    BlockValues& values) {
  values.resize(block_element_count(block.rows, block.columns));
  float* out = values.data();
  for_each_in_block_order(order, block.rows, block.columns, [&](std::uint16_t r, std::uint16_t c) {
    *out++ = static_cast<float>(element(static_cast<std::uint16_t>(block.row_start + r),
                                        static_cast<std::uint16_t>(block.column_start + c)));
  });
  return values;
}

}  // namespace detail

// The FP16 bytes of all blocks (2 per element, little-endian).
template <typename Element>
HostBytes blocked_matrix_f16(std::span<const BlockPlacement> blocks, BlockOrder order,
                             const Element& element) {
  const auto offsets = detail::block_byte_offsets(blocks, 2);
  HostBytes bytes(offsets.back());
  detail::for_each_block_chunk(blocks.size(), [&](std::size_t first, std::size_t end) {
    detail::BlockValues values;
    for (std::size_t b = first; b < end; ++b) {
      convert_f32_to_f16(detail::gather_block(blocks[b], order, element, values),
                         reinterpret_cast<std::byte*>(bytes.data() + offsets[b]));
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
    detail::BlockValues values;
    for (std::size_t b = first; b < end; ++b) {
      const auto& block = blocks[b];
      // The maximum does not depend on the visiting order; down the columns
      // matches the layout of weights stored [output, input].
      values.resize(std::size_t{block.rows} * block.columns);
      float* out = values.data();
      for (std::uint32_t c = 0; c < block.columns; ++c) {
        const auto column = static_cast<std::uint16_t>(block.column_start + c);
        for (std::uint32_t r = 0; r < block.rows; ++r) {
          *out++ = static_cast<float>(element(static_cast<std::uint16_t>(block.row_start + r), column));
        }
      }
      const std::uint32_t amax = f143_amax_bits(values);
      scales[b] = f143_scale_of_amax(std::bit_cast<float>(amax));
    }
  });
  return scales;
}

// The FP8 f143 bytes of all blocks (1 per element), block k encoded with
// scales[k]. A scale list of another length than the block list stops the
// run (callers compute it from the same blocks).
template <typename Element>
HostBytes blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks, BlockOrder order,
                                          std::span<const std::int8_t> scales, const Element& element);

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
HostBytes blocked_matrix_f8_f143_by_block(std::span<const BlockPlacement> blocks, BlockOrder order,
                                          std::span<const std::int8_t> scales, const Element& element) {
  detail::check_scale_count(blocks.size(), scales.size());
  const auto offsets = detail::block_byte_offsets(blocks, 1);
  HostBytes bytes(offsets.back());
  detail::for_each_block_chunk(blocks.size(), [&](std::size_t first, std::size_t end) {
    detail::BlockValues values;
    for (std::size_t b = first; b < end; ++b) {
      f143_encode_block(detail::gather_block(blocks[b], order, element, values), scales[b],
                        bytes.data() + offsets[b]);
    }
  });
  return bytes;
}

}  // namespace ipu_runtime::blocked_data

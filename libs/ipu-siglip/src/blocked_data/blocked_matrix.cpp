/*
 * Lays blocked matrices out as host bytes, with the blocks packed back to back in block order.
 * block_byte_offsets gives each block's start. block_binding_typed gives a package binding whose
 * slices send those consecutive byte ranges to each block's physical tile (under the C600
 * topology) and SRAM address.
 */
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"

#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::blocked_data {
namespace {

// An overflowed size becomes a RuntimeError naming "host binding size".
std::uint64_t checked_size(std::optional<std::uint64_t> value) {
  return ipu_common::value_or_overflow(value, "host binding size",
                                       [](std::string m) { return RuntimeError::message(std::move(m)); });
}

}  // namespace

namespace detail {

std::vector<std::size_t> block_byte_offsets(std::span<const BlockPlacement> blocks,
                                            std::size_t element_bytes) {
  // Holds blocks.size() + 1 entries starting at 0, so block i spans offsets[i] to offsets[i + 1]
  // and the last entry is the total; two 2-byte blocks of 4096 elements give 0, 8192, 16384.
  std::vector<std::size_t> offsets;
  offsets.reserve(blocks.size() + 1);
  std::size_t offset = 0;
  offsets.push_back(offset);
  for (const auto& block : blocks) {
    offset += element_bytes * block_element_count(block.rows, block.columns);
    offsets.push_back(offset);
  }
  return offsets;
}

void check_scale_count(std::size_t blocks, std::size_t scales) {
  if (blocks != scales) {
    ipu_common::fatal(fmt::format("FP8 serialisation got {} scales for {} blocks", scales, blocks));
  }
}

}  // namespace detail

ipu_package::Binding block_binding_typed(std::string_view name, std::uint16_t dim0, std::uint16_t dim1,
                                         std::span<const BlockPlacement> blocks,
                                         std::string_view element_type, std::size_t element_bytes) {
  // Built on the first call and reused by every later one.
  static const auto topology = ipu_exchange::Topology::c600();
  ipu_package::Binding binding{std::string(name), std::string(element_type), {dim0, dim1}, {}};
  binding.slices.reserve(blocks.size());
  // Slices follow block order with no gaps, so the host bytes must be serialised in the same
  // order; each length and each running offset is overflow-checked in 64 bits.
  std::uint64_t offset = 0;
  for (const auto& block : blocks) {
    const std::uint64_t elements = std::uint64_t{block.rows} * block.columns;
    const std::uint64_t length =
        checked_size(ipu_common::checked_mul<std::uint64_t>(element_bytes, elements));
    binding.slices.push_back({offset, length, topology.physical(block.tile), block.address});
    offset = checked_size(ipu_common::checked_add(offset, length));
  }
  return binding;
}

}  // namespace ipu_runtime::blocked_data

/*
 * Validates a blocked GEMM configuration and derives its GemmGeometry in one pass. Shape and
 * divisibility checks come first, then the FP8 product-scale range, then the block grid and the
 * balanced row split. After that it computes block and exchange-slot bytes, and last the
 * interleaved-element layout of the accumulator and the expanded-weight scratch. Each size is
 * computed in 64 bits and checked against its limit before it is narrowed into a 32-bit field of
 * the geometry.
 */
#include "gemm/gemm_geometry.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::gemm_detail {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

// Upper bound for sizes and addresses that must still fit a 32-bit field.
constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// Adds 31 and clears the low five bits, e.g. 33 becomes 64 and 64 stays 64.
constexpr std::uint64_t round_up_32(std::uint64_t value) { return (value + 31) & ~std::uint64_t{31}; }

}  // namespace

GemmGeometry gemm_geometry(const BlockedGemmConfig& config) {
  const GemmDataType type = config.data_type;
  const std::uint32_t multiple = gemm_inner_block_multiple(type);
  // A row block or tile count of 0 is no usable shape either.
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
      !gemm_supports_column_block(type, config.block_dimension) || config.inner_block_dimension == 0 ||
      config.inner_block_dimension % multiple != 0 || config.columns % config.block_dimension != 0 ||
      config.inner_dimension % config.inner_block_dimension != 0 || config.data_base >= config.data_limit ||
      config.row_block_dimension == 0 || config.tile_count == 0) {
    // One message covers every check above, including zero sizes and an empty or inverted data
    // range.
    fail_graph("blocked GEMM requires a supported column block and inner blocks divisible by {}", multiple);
  }
  if (type == GemmDataType::F8F143) {
    // Summed in int so the two scales cannot wrap; the sum must fit a signed six-bit field,
    // -32..31, so 20 + 12 = 32 is rejected.
    const int product_scale = int{config.input_scale} + int{config.weight_scale};
    if (product_scale < -32 || product_scale > 31) {
      throw CompileError::graph(
          "native FP8 GEMM product scale is outside the hardware's signed six-bit range");
    }
  }

  GemmGeometry g;
  g.tiles = config.tile_count;
  g.inner_block_dimension = config.inner_block_dimension;
  g.block_dimension = config.block_dimension;
  g.inner_blocks = config.inner_dimension / config.inner_block_dimension;
  g.column_blocks = config.columns / config.block_dimension;
  // Rows are spread evenly over ceil(rows / row_block_dimension) blocks: 102 rows with
  // row_block_dimension 32 give 4 blocks, small_rows 25 and 2 large blocks of 26 rows.
  g.row_blocks = static_cast<std::uint32_t>(ipu_common::ceil_div(config.rows, config.row_block_dimension));
  g.small_rows = config.rows / g.row_blocks;
  g.large_row_blocks = config.rows % g.row_blocks;
  // Only the smaller block size is tested, since blocks with q + 1 rows then pass too.
  if (g.small_rows < kMinimumRowsPerBlock) {
    fail_graph("blocked GEMM requires at least {} rows in every balanced row shard", kMinimumRowsPerBlock);
  }
  g.left_element = gemm_left_element_bytes(type);
  g.right_element = gemm_right_element_bytes(type);
  g.output_element = gemm_accumulator_element_bytes(type);

  const std::uint64_t right_bytes =
      std::uint64_t{config.inner_block_dimension} * config.block_dimension * g.right_element;
  if (right_bytes > tile_memory::kMaxTransferBytes) {
    fail_graph("{}-byte GEMM blocks exceed one exchange transfer", right_bytes);
  }
  g.right_bytes = static_cast<std::uint32_t>(right_bytes);

  // Sizes use the largest row block, so one slot fits any A block paired with a B block.
  const std::uint64_t large_rows = g.small_rows + (g.large_row_blocks > 0 ? 1 : 0);
  const std::uint64_t left_max = large_rows * config.inner_block_dimension * g.left_element;
  if (left_max > kU32Max) throw CompileError::memory("GEMM left block size overflow");
  g.left_max_bytes = static_cast<std::uint32_t>(left_max);
  const std::uint64_t pair_bytes = left_max + right_bytes;
  if (pair_bytes > kU32Max) throw CompileError::memory("GEMM exchange slot overflow");
  // A slot holds one A block plus one B block, rounded up to 32 bytes.
  const std::uint64_t slot = round_up_32(pair_bytes);
  // The operand end uses the unrounded pair, so only the pair itself must end by data_limit.
  const std::uint64_t operand_end = std::uint64_t{config.data_base} + pair_bytes;
  if (operand_end > kU32Max) throw CompileError::memory("GEMM per-tile data address overflow");
  const std::uint64_t per_window = tile_memory::kExchangeWindowBytes / slot;
  if (per_window == 0) {
    throw CompileError::memory("one GEMM operand pair and its scratch do not fit on a tile");
  }
  g.slot_bytes = static_cast<std::uint32_t>(slot);
  g.blocks_per_subwave = static_cast<std::uint32_t>(std::min<std::uint64_t>(g.inner_blocks, per_window));
  // Ten inner blocks with 4 slots per window give 3 sub-waves of up to 4 blocks.
  g.subwaves = static_cast<std::uint32_t>(ipu_common::ceil_div(g.inner_blocks, g.blocks_per_subwave));

  g.row_pitch = std::uint32_t{config.block_dimension} * g.output_element;
  const std::uint64_t accumulator = large_rows * g.row_pitch;
  // Expanded-weight scratch starts after the accumulator rounded to 32 bytes and takes two bytes
  // per B element. Only F16F8Weights uses it; for other types the interleaved use ends at the
  // accumulator.
  const std::uint64_t scratch = tile_memory::kInterleavedStart + round_up_32(accumulator);
  const std::uint64_t expanded = std::uint64_t{config.block_dimension} * config.inner_block_dimension * 2;
  const std::uint64_t interleaved_end =
      type == GemmDataType::F16F8Weights ? scratch + expanded : tile_memory::kInterleavedStart + accumulator;
  // The operand pair must start 32-aligned and end by data_limit. It must also lie wholly above
  // the accumulator's end or wholly below the interleaved start, so it never overlaps the
  // accumulator.
  const bool fits = config.data_base % 32 == 0 && operand_end <= config.data_limit &&
                    interleaved_end <= tile_memory::kInterleavedEnd &&
                    (config.data_base >= tile_memory::kInterleavedStart + accumulator ||
                     operand_end <= tile_memory::kInterleavedStart);
  if (!fits) {
    throw CompileError::memory("GEMM operands do not fit their required IPU21 memory elements");
  }
  g.max_accumulator_bytes = static_cast<std::uint32_t>(accumulator);
  g.scratch_address = static_cast<std::uint32_t>(scratch);
  g.expanded_bytes = static_cast<std::uint32_t>(expanded);
  return g;
}

}  // namespace ipu_compiler::gemm_detail

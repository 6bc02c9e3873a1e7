// The pure functions every check of device results uses: splitting the host
// output per invocation, reordering reference values into the device's A16
// row-shard and C16 block orders (and device bytes back to row-major), the
// merge of per-head attention references, and the two error measures against
// FP32 reference values (maximum absolute FP16 error, cosine similarity).
// Every failure stops the run (RunError::check).
//
// A16 row-shard order: shards in list order; inside a shard its whole
// 16-column panels from column 0 rightwards; inside a panel the shard's rows
// from the top; 16 values per row. C16 block order: blocks in list order;
// inside a block element i sits at block row (i mod (16 x rows)) / 16 and
// block column (i / (16 x rows)) x 16 + i mod 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"

namespace marwen {

using ByteView = std::span<const std::uint8_t>;

// `invocations` equal stretches of `output`, in invocation order. Stops with
// "runtime returned a partial invocation output" when the length is not a
// multiple, and when a stretch would be empty.
std::vector<ByteView> split_invocation_outputs(ByteView output, std::uint32_t invocations);

// Row-major reference values (rows x columns) in A16 row-shard order; shorter
// than rows x columns when shards leave parts uncovered.
std::vector<float> serialize_a16_row_shards(std::span<const float> values, std::uint64_t rows,
                                            std::uint64_t columns,
                                            std::span<const ipu_compiler::rowwise::RowShardPlacement> shards);

// Device bytes in A16 row-shard order back to rows x columns FP16 words,
// row-major (uncovered elements 0). The shards must consume the input exactly.
std::vector<std::uint8_t> deserialize_a16_row_shards(
    ByteView device, std::uint64_t rows, std::uint64_t columns,
    std::span<const ipu_compiler::rowwise::RowShardPlacement> shards);

// The largest |device - expected| over the expected values (the first of equal
// maxima wins; NaN differences never do); logs "FP16 comparison diagnostics".
// A non-finite device value stops the run.
float verify_linear_f16(ByteView device, std::span<const float> expected);

// dot / sqrt(|expected|^2 x |device|^2), summed in f64. Stops on a non-finite
// device value and when either norm is 0.
double cosine_similarity_f16(ByteView device, std::span<const float> expected);

// A [batch, heads, sequence, head dimension] reference as
// [batch x sequence, heads x head dimension], row-major.
std::vector<float> merge_attention_heads(std::span<const float> values, std::size_t batch, std::size_t heads,
                                         std::size_t sequence, std::size_t hidden);

// Row-major reference values (rows x columns), padded with zero columns to
// `padded_columns`, in C16 block order.
std::vector<float> serialize_c16_blocks(std::span<const float> values, std::uint64_t rows,
                                        std::uint64_t columns, std::uint64_t padded_columns,
                                        std::span<const ipu_compiler::BlockPlacement> blocks);

// Folds over invocations: the larger error / the smaller cosine, a NaN operand
// yielding the other one. Start from 0.0 and +infinity.
float fold_max_error(float folded, float error) noexcept;
double fold_min_cosine(double folded, double cosine) noexcept;

}  // namespace marwen

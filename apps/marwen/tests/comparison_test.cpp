/*
 * Tests the helpers that check device results against float references. They cover splitting one
 * runtime output into per-invocation stretches, serialising references into the device's A16
 * row-shard and C16 block orders, and reading A16 results back into row-major FP16. They also
 * cover merging per-head attention results, the FP16 largest-error and cosine measures with their
 * logged diagnostics, and the folds that combine measures. The helpers build iota references, so
 * each value equals its row-major index and expected layouts can be written as index ranges, and
 * they encode floats as FP16 bytes.
 */
#include "marwen/comparison.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "ipu_common/half.hpp"
#include "ipu_common/log.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_compiler::BlockPlacement;
using ipu_compiler::rowwise::RowShardPlacement;
using test::stop_text;

std::vector<float> iota_values(std::size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0F);
  return values;
}

// Each value becomes one FP16 word stored low byte first, the byte order the deserialiser and the
// verifiers read.
std::vector<std::uint8_t> f16_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (float v : values) {
    const auto bits = ipu_common::f32_to_f16_bits(v);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

RowShardPlacement shard(std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns) {
  RowShardPlacement s;
  s.row_start = row_start;
  s.rows = rows;
  s.columns = columns;
  return s;
}

// Half-open, stepping by 1; each small integer is exact in float, so the loop ends exactly at
// last.
std::vector<float> range(float first, float last) {  // [first, last)
  std::vector<float> out;
  for (float v = first; v < last; v += 1.0F) out.push_back(v);
  return out;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 12 bytes over 3 invocations gives 4 bytes each, and the parts point into output rather than
// copying it. A length of 10 or 2 does not divide by 3, so both stop as partial, while 0 bytes
// gets its own empty message. Zero invocations also stops.
TEST(SplitInvocationOutputs, EqualStretchesOrStop) {
  const std::vector<std::uint8_t> output = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const auto parts = split_invocation_outputs(output, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].data(), output.data() + 4);
  EXPECT_EQ(parts[2].size(), 4u);
  EXPECT_EQ(split_invocation_outputs(output, 1)[0].size(), 12u);
  const std::vector<std::uint8_t> ten(10), two(2), none;
  EXPECT_EQ(stop_text([&] { split_invocation_outputs(ten, 3); }),
            "runtime returned a partial invocation output (10 bytes for 3 invocations)");
  EXPECT_EQ(stop_text([&] { split_invocation_outputs(two, 3); }),
            "runtime returned a partial invocation output (2 bytes for 3 invocations)");
  EXPECT_EQ(stop_text([&] { split_invocation_outputs(none, 3); }),
            "runtime returned an empty invocation output (0 bytes for 3 invocations)");
  EXPECT_NE(stop_text([&] { split_invocation_outputs(output, 0); }), "<no stop>");
}

// Each shard is cut into 16-column panels and walked panel by panel, then row by row. For shard 0
// that gives row 0 columns 0–15 (0–15), row 1 columns 0–15 (32–47), then the second panel (16–31,
// 48–63); shard 1 is the single row 2 (64–95).
TEST(A16RowShards, PanelsThenRowsThenSixteenValues) {
  // 3 x 32 matrix in two shards: rows 0-1 and row 2.
  const auto values = iota_values(3 * 32);
  const std::vector<RowShardPlacement> shards = {shard(0, 2, 32), shard(2, 1, 32)};
  const auto serialized = serialize_a16_row_shards(values, 3, 32, shards);
  const auto expected = concat({range(0, 16), range(32, 48), range(16, 32), range(48, 64),  // shard 0
                                range(64, 80), range(80, 96)});                             // shard 1
  EXPECT_EQ(serialized, expected);

  // The device sends the same order back: deserialising restores row-major FP16.
  const auto restored = deserialize_a16_row_shards(f16_bytes(serialized), 3, 32, shards);
  EXPECT_EQ(restored, f16_bytes(values));
}

// The device length check needs 2 × 24 × 2 = 96 bytes, but a single 16-column panel over 2 rows
// consumes only 64, so deserialisation stops.
TEST(A16RowShards, PartialPanelsEmptyShardsAndStops) {
  // A 24-column shard gives one panel; its last 8 columns are left out.
  const auto values = iota_values(2 * 24);
  const std::vector<RowShardPlacement> narrow = {shard(0, 2, 24)};
  EXPECT_EQ(serialize_a16_row_shards(values, 2, 24, narrow), concat({range(0, 16), range(24, 40)}));
  EXPECT_EQ(stop_text([&] { deserialize_a16_row_shards(f16_bytes(values), 2, 24, narrow); }),
            "assertion failed: consumed device bytes == device bytes (64 != 96)");
  // Shards below 16 columns or without rows contribute nothing.
  const std::vector<RowShardPlacement> empty = {shard(0, 2, 8), shard(0, 0, 32)};
  EXPECT_TRUE(serialize_a16_row_shards(values, 2, 24, empty).empty());
  EXPECT_TRUE(serialize_a16_row_shards(values, 2, 24, {}).empty());

  // A 3 × 24 matrix needs 72 reference values, but only 48 are given.
  EXPECT_EQ(stop_text([&] { serialize_a16_row_shards(values, 3, 24, narrow); }),
            "assertion failed: reference values == rows * columns (48 != 72)");
  // Rows 1–2 of a 2-row matrix reach row 2, whose first element is 2 × 24 = 48, one past the last
  // value.
  const std::vector<RowShardPlacement> beyond = {shard(1, 2, 24)};
  EXPECT_EQ(stop_text([&] { serialize_a16_row_shards(values, 2, 24, beyond); }),
            "row shard element 48 lies outside 48 reference values");
  // A 2 × 25 matrix needs 2 × 25 × 2 = 100 device bytes, against the 96 supplied.
  EXPECT_EQ(stop_text([&] { deserialize_a16_row_shards(f16_bytes(values), 2, 25, narrow); }),
            "assertion failed: device bytes == rows * columns * 2 (96 != 100)");
  // Two 2 × 32 shards together consume 256 bytes, but 2 × 32 × 2 = 128 are supplied.
  const std::vector<RowShardPlacement> too_many = {shard(0, 2, 32), shard(0, 2, 32)};
  EXPECT_NE(stop_text([&] { deserialize_a16_row_shards(f16_bytes(iota_values(64)), 2, 32, too_many); }),
            "<no stop>");
}

// The block is cut into 16-column strips over the padded width. Each strip lists its 16 columns
// for every block row in turn, and columns at or past the real width of 40 are filled with zero.
// Two strips × 2 rows × 16 gives 64 values.
TEST(C16Blocks, StripsOfSixteenColumnsOverPaddedRows) {
  // 3 x 40 reference padded to 48 columns; one 2 x 32 block at row 1, column 16.
  const auto values = iota_values(3 * 40);
  BlockPlacement block;
  block.row_start = 1;
  block.rows = 2;
  block.column_start = 16;
  block.columns = 32;
  const std::vector<BlockPlacement> blocks = {block};
  const auto out = serialize_c16_blocks(values, 3, 40, 48, blocks);
  ASSERT_EQ(out.size(), 64u);
  // Strip 0: row 1 columns 16-31, then row 2 columns 16-31.
  EXPECT_EQ(out[0], 1 * 40 + 16);
  EXPECT_EQ(out[15], 1 * 40 + 31);
  EXPECT_EQ(out[16], 2 * 40 + 16);
  // Strip 1: columns 32-47 of rows 1 and 2; columns from 40 on are padding.
  EXPECT_EQ(out[32], 1 * 40 + 32);
  EXPECT_EQ(out[39], 1 * 40 + 39);
  EXPECT_EQ(out[40], 0.0F);
  EXPECT_EQ(out[48], 2 * 40 + 32);
  EXPECT_EQ(out[63], 0.0F);

  // The padded width must be at least the real width, the reference must hold rows × columns
  // values (3 × 40 = 120, not 2 × 40), and a block from column 32 spanning 32 columns reaches
  // column 48 of a 48-wide padded row.
  EXPECT_EQ(stop_text([&] { serialize_c16_blocks(values, 3, 40, 32, blocks); }),
            "assertion failed: padded_columns >= columns (32 < 40)");
  EXPECT_EQ(stop_text([&] { serialize_c16_blocks(values, 2, 40, 48, blocks); }),
            "assertion failed: reference values == rows * columns (120 != 80)");
  block.column_start = 32;
  const std::vector<BlockPlacement> outside = {block};
  EXPECT_EQ(stop_text([&] { serialize_c16_blocks(values, 3, 40, 48, outside); }),
            "block element (1, 48) lies outside the 3 x 48 padded reference");
}

// Output row (image 0, token 0) takes head 0 token 0 (values 0, 1) and then head 1 token 0 (values
// 4, 5); each head holds 2 × 2 = 4 values. A zero in the second argument stops.
TEST(MergeAttentionHeads, PerHeadReferenceToRowMajorHidden) {
  // batch 2, heads 2, sequence 2, head dimension 2: [b, h, t, d] -> [b x t, h x d].
  const auto values = iota_values(16);
  EXPECT_EQ(merge_attention_heads(values, 2, 2, 2, 4),
            (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
  EXPECT_NE(stop_text([&] { merge_attention_heads(values, 2, 0, 2, 4); }), "<no stop>");
  // Head 1 of image 1 starts at value 12 and needs 4 values up to 16, but only 15 exist.
  EXPECT_EQ(stop_text([&] { merge_attention_heads(iota_values(15), 2, 2, 2, 4); }),
            "attention head 1 of image 1 lies outside the 15 reference values");
}

// The absolute errors are 0, 0.5, 0, 0.5 and 0.25. The maximum is 0.5, and element 1 beats element
// 3 because the first index wins ties. Bytes past the needed length are ignored, and exactly one
// diagnostics event is logged, with observed min 1 and max 7.
TEST(VerifyLinearF16, LargestErrorFirstIndexWinsAndDiagnosticsEvent) {
  ipu_common::log::ScopedCapture capture;
  const std::vector<float> expected = {1.0F, 2.0F, 3.0F, 4.0F, 6.75F};
  auto device = f16_bytes({1.0F, 2.5F, 3.0F, 3.5F, 7.0F});
  device.push_back(0xff);  // longer than needed is fine
  EXPECT_EQ(verify_linear_f16(device, expected), 0.5F);
  const auto events = capture.find("FP16 comparison diagnostics");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "marwen");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("worst_index")), 1u);  // 1 and 3 tie at 0.5
  EXPECT_EQ(std::get<double>(*events[0].field("worst_observed")), 2.5);
  EXPECT_EQ(std::get<double>(*events[0].field("worst_expected")), 2.0);
  EXPECT_EQ(std::get<double>(*events[0].field("observed_min")), 1.0);
  EXPECT_EQ(std::get<double>(*events[0].field("observed_max")), 7.0);

  // Shortest decimal forms of f32 values reach the log.
  EXPECT_NEAR(verify_linear_f16(f16_bytes({0.0F}), std::vector<float>{0.1F}), 0.1F, 1e-7F);
  EXPECT_EQ(std::get<double>(*capture.find("FP16 comparison diagnostics").back().field("worst_expected")),
            0.1);
}

// Empty inputs give error 0 and worst index 0. Min and max keep their starting values of +inf and
// -inf, since no value is seen.
TEST(VerifyLinearF16, EmptyNonFiniteAndShortInputs) {
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(verify_linear_f16({}, {}), 0.0F);
  const auto event = capture.find("FP16 comparison diagnostics").at(0);
  EXPECT_EQ(std::get<std::uint64_t>(*event.field("worst_index")), 0u);
  EXPECT_EQ(std::get<double>(*event.field("observed_min")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(std::get<double>(*event.field("observed_max")), -std::numeric_limits<double>::infinity());

  const std::vector<float> expected = {0, 0, 0, 0, 0, 1.5F};
  // Each word is a non-finite binary16 pattern (positive infinity, NaN, negative infinity). It is
  // written little-endian into bytes 10–11, which is element 5, and both measures stop with the
  // same message.
  for (const std::uint16_t word : {std::uint16_t{0x7c00}, std::uint16_t{0x7e00}, std::uint16_t{0xfc00}}) {
    auto device = f16_bytes({0, 0, 0, 0, 0, 0});
    device[10] = static_cast<std::uint8_t>(word & 0xff);
    device[11] = static_cast<std::uint8_t>(word >> 8);
    const auto message =
        fmt::format("non-finite FP16 result at element 5: bits=0x{:04x}, expected=1.5", word);
    EXPECT_EQ(stop_text([&] { verify_linear_f16(device, expected); }), message);
    EXPECT_EQ(stop_text([&] { cosine_similarity_f16(device, expected); }), message);
  }
  // A non-finite reference never passes: it stops both measures.
  for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    std::vector<float> reference = {0.5F, 0.5F, bad};
    const auto device = f16_bytes({0.5F, 0.5F, 0.5F});
    const auto message = fmt::format("non-finite reference value at element 2: {}", bad);
    EXPECT_EQ(stop_text([&] { verify_linear_f16(device, reference); }), message);
    EXPECT_EQ(stop_text([&] { cosine_similarity_f16(device, reference); }), message);
  }
  // Six values need 12 bytes; dropping the last byte leaves 11, so both measures stop.
  auto short_device = f16_bytes({0, 0, 0, 0, 0, 0});
  short_device.pop_back();
  EXPECT_EQ(stop_text([&] { verify_linear_f16(short_device, expected); }),
            "assertion failed: device.len() >= expected.len() * 2 (11 bytes for 6 values)");
  EXPECT_NE(stop_text([&] { cosine_similarity_f16(short_device, expected); }), "<no stop>");
}

// Sums are taken in double. The reference dotted with itself gives 9/9 = 1, its negation gives -1,
// [2, -1, 0] gives 2 - 2 = 0, and [1, 0, 0] gives 1/(1 × 3). An all-zero device vector stops, with
// the reference shown as 9, its sum of squares, and empty inputs also stop.
TEST(CosineSimilarityF16, SumsInDoubleAndRefusesZeroNorms) {
  const std::vector<float> expected = {1.0F, 2.0F, -2.0F};
  EXPECT_DOUBLE_EQ(cosine_similarity_f16(f16_bytes(expected), expected), 1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity_f16(f16_bytes({-2.0F, -4.0F, 4.0F}), expected), -1.0);
  EXPECT_DOUBLE_EQ(cosine_similarity_f16(f16_bytes({2.0F, -1.0F, 0.0F}), expected), 0.0);
  EXPECT_DOUBLE_EQ(cosine_similarity_f16(f16_bytes({1.0F, 0.0F, 0.0F}), expected), 1.0 / 3.0);
  const auto zero_message = "assertion failed: actual_norm > 0 && expected_norm > 0 (actual 0, expected 9)";
  EXPECT_EQ(stop_text([&] { cosine_similarity_f16(f16_bytes({0, 0, 0}), expected); }), zero_message);
  EXPECT_NE(stop_text([&] { cosine_similarity_f16({}, {}); }), "<no stop>");
}

// A NaN on either side is skipped, so the running maximum error and the running minimum cosine
// (which starts at +inf) keep their last real value.
TEST(Folds, NaNOperandsAreIgnored) {
  const float nan = std::nanf("");
  EXPECT_EQ(fold_max_error(fold_max_error(0.0F, 0.25F), nan), 0.25F);
  EXPECT_EQ(fold_max_error(nan, 0.5F), 0.5F);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(fold_min_cosine(fold_min_cosine(inf, 0.99), std::nan("")), 0.99);
  EXPECT_EQ(fold_min_cosine(inf, std::nan("")), inf);
}

}  // namespace
}  // namespace marwen

// Decoding of finite-check words and pooling-head diagnostics, and their lines.
#include <gtest/gtest.h>

#include <vector>

#include "marwen/result_lines.hpp"

namespace marwen {
namespace {

// Lays each 32-bit word out low byte first, so the word 8 becomes the bytes 08 00 00 00.
std::vector<std::uint8_t> words32(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (auto w : words)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return bytes;
}

// The 16-bit counterpart: each word becomes two bytes, low byte first.
std::vector<std::uint8_t> words16(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (auto w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return bytes;
}

TEST(FiniteCheckWords, ThirdPlacementWorkerFiveReportsElementSeven) {
  // Six words per shard: index 2*6+5 = 17 is shard 2, worker 5, and 24 words cover four shards.
  std::vector<std::uint32_t> words(24, 0);
  // A word holds the first non-finite element plus one, so 8 reports element 7 and zero means that
  // worker saw only finite values.
  words[2 * 6 + 5] = 8;
  const auto failures = decode_finite_check_words(words32(words));
  ASSERT_EQ(failures, (std::vector<FiniteCheckFailure>{{2, 5, 7}}));
  // The line gives the count of failing workers and only the first failure's shard, worker and
  // element.
  EXPECT_EQ(finite_check_line("encoder_layer_00", 0, failures),
            "siglip_finite_check stage=encoder_layer_00 status=nonfinite invocation=0 affected_workers=1 "
            "first_shard=2 first_worker=5 first_element=7");
}

TEST(FiniteCheckWords, EveryNonZeroWordCountsAndTheFirstIsReported) {
  std::vector<std::uint32_t> words(12, 0);
  words[1] = 1;
  // Index 7 = 1*6+1 is shard 1, worker 1; the largest word decodes to element 0xFFFFFFFE, one
  // less, with no wrap.
  words[7] = 0xFFFFFFFF;
  const auto failures = decode_finite_check_words(words32(words));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], (FiniteCheckFailure{0, 1, 0}));
  EXPECT_EQ(failures[1], (FiniteCheckFailure{1, 1, 0xFFFFFFFE}));
  // With every word zero the line says status=finite and leaves out the affected and first_*
  // fields.
  EXPECT_EQ(finite_check_line("x", 3, decode_finite_check_words(words32(std::vector<std::uint32_t>(6, 0)))),
            "siglip_finite_check stage=x status=finite invocation=3");
}

TEST(MapDiagnostics, RegionSizesFollowTheAttentionPlan) {
  ipu_compiler::attention::FlashAttentionPlan plan;
  plan.head_dimension = 72;  // padded to 80
  plan.key_block_rows = 90;  // padded to 96
  plan.tasks.resize(2);
  plan.tasks[0].query_rows = 12;
  plan.tasks[1].query_rows = 4;
  plan.key_value_blocks.resize(3);
  for (auto& block : plan.key_value_blocks) block.bytes = 1000;
  // Query rows sum over tasks, 12+4 = 16; the query region uses the padded head 80 at 2 bytes,
  // while key and value sum the three blocks' bytes, 3 * 1000.
  const auto regions = map_diagnostic_regions(plan, 2, 1152, 4352);
  const std::vector<MapDiagnosticRegion> expected{
      {"map_attention_query", 2, 16 * 80 * 2},
      {"map_attention_key", 2, 3000},
      {"map_attention_value", 2, 3000},
      {"map_attention_accumulator", 4, 16 * (4 * 72 + 8)},
      {"map_attention_scores", 2, 16 * 2 * 96},
      {"map_attention_weights", 2, 16 * 2 * 96},
      {"map_attention_task_output", 2, 16 * 2 * 72},
      {"map_attention_hidden", 2, 24 * 1152 * 2},
      {"map_attention_residual", 2, 24 * 1152 * 2},
      {"map_norm", 2, 24 * 1152 * 2},
      {"map_mlp_gelu", 2, 24 * 4352 * 2},
  };
  // The whole vector is compared, so the order and number of regions are checked as well as their
  // sizes.
  EXPECT_EQ(regions, expected);
}

TEST(MapDiagnostics, FirstNonFiniteElementOfEachWidth) {
  // As IEEE half-precision bits these are 1.0, the largest finite value, negative infinity and a
  // NaN, so the first non-finite value is at index 2.
  const auto half = words16({0x3c00, 0x7bff, 0xfc00, 0x7e00});
  const auto found = first_nonfinite_element(half, 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(map_nonfinite_line("map_norm", *found, 2),
            "siglip_map_nonfinite stage=map_norm element=2 bits=0xfc00");
  // The largest finite value and negative zero (0x8000) are both finite, so nothing is found.
  EXPECT_FALSE(first_nonfinite_element(words16({0x3c00, 0x7bff, 0x8000}), 2));

  // As single-precision bits: the largest finite value, its negative, and a NaN at index 2, which
  // has an all-ones exponent and a non-zero fraction.
  const auto single = words32({0x7f7fffff, 0xff7fffff, 0x7f800001});
  const auto nan = first_nonfinite_element(single, 4);
  ASSERT_TRUE(nan);
  // The bits are printed at the element's width: eight hex digits here, four for the half value
  // above.
  EXPECT_EQ(map_nonfinite_line("map_attention_accumulator", *nan, 4),
            "siglip_map_nonfinite stage=map_attention_accumulator element=2 bits=0x7f800001");
}

}  // namespace
}  // namespace marwen

/*
 * Tests how the run's dimensions come from the model configuration and the environment: batch
 * size, sequence length, flattened rows, hidden size, the patch-embedding inner dimension, row
 * blocks and layer selection. Each value must fit in 16 bits, and an oversize value stops with a
 * message that names it. The MAP-only road skips the patch-embedding size but still checks the
 * sequence length. Results are compared as whole values or as the exact stop text from stop_text.
 */
#include "marwen/run_sizes.hpp"

#include <gtest/gtest.h>

#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using test::env;
using test::stop_text;

TEST(RunSizes, So400mSizesAndBatchSizeForms) {
  const auto sizes = read_run_sizes(env(), test::so400m(), Road::Full);
  // 384 / 14 rounds down to 27 patches a side, giving 729 positions and 729 rows at batch 1. The
  // inner dimension is 3 × 14 × 14 = 588, rounded up to the next multiple of 64, which is 640.
  EXPECT_EQ(sizes, (RunSizes{729, 1, 729, 1152, 640}));
  // Rows are the batch times the sequence: "+4" gives 4 × 729 = 2916.
  EXPECT_EQ(read_run_sizes(env({{"IPU_SIGLIP_BATCH_SIZE", "+4"}}), test::so400m(), Road::Full).rows, 4 * 729);
  EXPECT_EQ(
      read_run_sizes(env({{"IPU_SIGLIP_BATCH_SIZE", test::kNotUtf8}}), test::so400m(), Road::Full).batch_size,
      1);
  // The MAP-only road makes no patch-embedding size.
  EXPECT_EQ(read_run_sizes(env(), test::so400m(), Road::MapOnly).patch_inner_dimension, 0);
}

TEST(RunSizes, StopsOnBadBatchAndSixteenBitOverflow) {
  const auto model = test::so400m();
  const struct {
    const char* batch;
    const char* message;
  } cases[] = {
      {"", "IPU_SIGLIP_BATCH_SIZE has an invalid value \"\": cannot parse integer from empty string"},
      {"-4", "IPU_SIGLIP_BATCH_SIZE has an invalid value \"-4\": invalid digit found in string"},
      {" 4", "IPU_SIGLIP_BATCH_SIZE has an invalid value \" 4\": invalid digit found in string"},
      {"4 ", "IPU_SIGLIP_BATCH_SIZE has an invalid value \"4 \": invalid digit found in string"},
      {"65536", "SigLIP batch size exceeds u16"},
      {"90", "SigLIP flattened row count exceeds u16"},  // 90 x 729 = 65610
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_text([&] {
                read_run_sizes(env({{"IPU_SIGLIP_BATCH_SIZE", c.batch}}), model, Road::Full);
              }),
              c.message)
        << c.batch;
  }
  // 89 × 729 = 64881 is the largest batch whose rows still fit.
  EXPECT_EQ(read_run_sizes(env({{"IPU_SIGLIP_BATCH_SIZE", "89"}}), model, Road::Full).rows, 89 * 729);

  auto wide = model;
  wide.hidden_size = 65536;
  // A 65536 hidden size fails the narrowing to 16 bits, and the stop names the quantity and its
  // value.
  EXPECT_EQ(stop_text([&] { read_run_sizes(env(), wide, Road::Full); }),
            "SigLIP hidden size 65536: out of range integral type conversion attempted");
  auto big_patch = model;
  big_patch.patch_size = 148;  // 3 x 148 x 148 = 65712, above 16 bits
  big_patch.image_size = 148 * 2;
  EXPECT_EQ(stop_text([&] { read_run_sizes(env(), big_patch, Road::Full); }),
            "SigLIP patch inner dimension 65728: out of range integral type conversion attempted");
  // The MAP-only road never builds the oversize patch dimension; its sequence is (296 / 148)² = 4.
  EXPECT_EQ(read_run_sizes(env(), big_patch, Road::MapOnly).sequence_length, 4);
  auto long_sequence = model;
  long_sequence.image_size = 14 * 256;  // 256^2 patches
  // The sequence length is checked on the MAP-only road too.
  EXPECT_EQ(stop_text([&] { read_run_sizes(env(), long_sequence, Road::MapOnly); }),
            "SigLIP sequence length 65536: out of range integral type conversion attempted");
}

TEST(RowBlocks, DefaultFromPatchEmbeddingShapeAndExplicitSixteenBitValue) {
  const auto sizes = read_run_sizes(env(), test::so400m(), Road::Full);
  // The default row block is the planner's choice for the patch-embedding GEMM shape built from
  // these sizes.
  EXPECT_EQ(default_row_block(sizes), ipu_compiler::choose_gemm_row_block_for_shape(
                                          729, 640, 64, 1152, 64, 1472, ipu_compiler::GemmDataType::F16));
  auto unusable = sizes;
  unusable.patch_inner_dimension = 100;  // not a multiple of the inner block
  // When the planner finds nothing, the stop lists the rows, the inner dimension and the columns.
  EXPECT_EQ(stop_text([&] { default_row_block(unusable); }),
            "no GEMM row block fits the patch embedding (rows 729, inner dimension 100, columns 1152)");

  // An unset or non-UTF-8 value means no explicit row block.
  EXPECT_EQ(explicit_row_block(env()), std::nullopt);
  EXPECT_EQ(explicit_row_block(env({{"IPU_SIGLIP_ROW_BLOCK_ROWS", test::kNotUtf8}})), std::nullopt);
  EXPECT_EQ(explicit_row_block(env({{"IPU_SIGLIP_ROW_BLOCK_ROWS", "+48"}})), 48);
  EXPECT_EQ(explicit_row_block(env({{"IPU_SIGLIP_ROW_BLOCK_ROWS", "65535"}})), 65535);
  // Here the value is parsed straight as 16 bits, so 65536 stops with the parser's own overflow
  // text, unlike the tuning variables.
  EXPECT_EQ(
      stop_text([] {
        explicit_row_block(env({{"IPU_SIGLIP_ROW_BLOCK_ROWS", "65536"}}));
      }),
      "IPU_SIGLIP_ROW_BLOCK_ROWS has an invalid value \"65536\": number too large to fit in target type");
  EXPECT_EQ(stop_text([] {
              explicit_row_block(env({{"IPU_SIGLIP_ROW_BLOCK_ROWS", "-1"}}));
            }),
            "IPU_SIGLIP_ROW_BLOCK_ROWS has an invalid value \"-1\": invalid digit found in string");
}

TEST(LayerSelection, CountRangeAndSwitches) {
  // The layer count defaults to 1 and must stay between 1 and the model's layer count, passed here
  // as 27.
  const auto one = read_layer_selection(env(), 27);
  EXPECT_EQ(one.layer_count, 1u);
  EXPECT_FALSE(one.full_model);
  EXPECT_FALSE(one.post_norm_only);
  EXPECT_EQ(read_layer_selection(env({{"IPU_SIGLIP_LAYER_COUNT", "+27"}}), 27).layer_count, 27u);
  // A layer count that is not UTF-8 falls back to 1.
  EXPECT_EQ(read_layer_selection(env({{"IPU_SIGLIP_LAYER_COUNT", test::kNotUtf8}}), 27).layer_count, 1u);
  // The full-model and post-norm switches are on when present, even empty or "0". A full model
  // needs the count to cover all 27 layers.
  const auto full = read_layer_selection(env({{"IPU_SIGLIP_LAYER_COUNT", "27"},
                                              {"IPU_SIGLIP_FULL_MODEL", ""},
                                              {"IPU_SIGLIP_POST_NORM_ONLY", "0"}}),
                                         27);
  EXPECT_TRUE(full.full_model);
  EXPECT_TRUE(full.post_norm_only);

  const struct {
    test::Variables variables;
    const char* message;
  } cases[] = {
      {{{"IPU_SIGLIP_LAYER_COUNT", "0"}},
       "assertion failed: 1 <= layer_count <= num_hidden_layers (IPU_SIGLIP_LAYER_COUNT 0, 27 layers)"},
      {{{"IPU_SIGLIP_LAYER_COUNT", "28"}},
       "assertion failed: 1 <= layer_count <= num_hidden_layers (IPU_SIGLIP_LAYER_COUNT 28, 27 layers)"},
      {{{"IPU_SIGLIP_LAYER_COUNT", "x"}},
       "IPU_SIGLIP_LAYER_COUNT has an invalid value \"x\": invalid digit found in string"},
      {{{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", "1"}},
       "full-model execution requires every encoder layer"},
      {{{"IPU_SIGLIP_FULL_MODEL", test::kNotUtf8}}, "full-model execution requires every encoder layer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_text([&] { read_layer_selection(env(c.variables), 27); }), c.message);
  }
}

}  // namespace
}  // namespace marwen

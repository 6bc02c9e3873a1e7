/*
 * Tests how scheduled kernel names become GEMM variant keys, and how those keys or an attention
 * variant become build recipes made of a source path, a label and a list of preprocessor
 * definitions. `link_error` builds a schedule from a list of names, runs `gemm_variant_keys` on it
 * and returns the message of the Link-kind `ElfError` it raises. The GEMM tests check which names
 * are parsed, merged or skipped, the order of the keys and the wording of the errors. The build
 * tests check the per-family extra definitions and how the plan and variant sizes flow into the
 * four attention builds.
 */
#include "marwen/kernel_variant_recipes.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "codelet_test_support.hpp"
#include "ipu_elf/elf_error.hpp"

namespace marwen {
namespace {

using ipu_runtime::siglip::AttentionKernelVariant;

// Returns the Link error message from parsing these kernel names. It returns "<no error>" when
// nothing throws, so a caller comparing against an expected message fails with a readable value
// instead of passing silently.
std::string link_error(const std::vector<std::string>& kernels) {
  try {
    gemm_variant_keys(test::schedule_with(kernels));
  } catch (const ipu_elf::ElfError& error) {
    // Any other error kind still yields its message, but the test is marked failed here.
    EXPECT_EQ(error.kind(), ipu_elf::ElfError::Kind::Link);
    return error.message();
  }
  return "<no error>";
}

TEST(GemmVariantKeys, SetOrderMergesInitAccumulateAndSkipsOtherNames) {
  // Shows which names are parsed and which are skipped. The init and accumulate names for f16 with
  // 12 rows merge into one key. "+24" parses as 24. Names outside the recognised families, such as
  // f32, are skipped even when their numbers are bad, as are names without an inner field and
  // non-GEMM names.
  const auto keys = gemm_variant_keys(test::schedule_with({
      "gemm_f8_init_rows_24_inner_64_output_64",
      "gemm_f16_init_rows_12_inner_64_output_64",
      "gemm_f16_accumulate_rows_12_inner_64_output_64",
      "gemm_f16_f8w_init_rows_8_inner_32_output_128",
      "gemm_f16_init_rows_8_inner_64_output_64",
      "gemm_f16_init_rows_+24_inner_64_output_32",
      "gemm_f32_init_rows_x_inner_64_output_64",
      "gemm_f16_init_rows_24_output_64",
      "add_f16",
  }));
  // Keys sort by family string, then rows, inner and output. "gemm_f16" sorts before
  // "gemm_f16_f8w" because it is a prefix, and "gemm_f16_f8w" sorts before "gemm_f8" because '1' <
  // '8'. Within gemm_f16 the rows go 8, 12, 24.
  const std::vector<GemmVariantKey> expected{{"gemm_f16", 8, 64, 64},
                                             {"gemm_f16", 12, 64, 64},
                                             {"gemm_f16", 24, 64, 32},
                                             {"gemm_f16_f8w", 8, 32, 128},
                                             {"gemm_f8", 24, 64, 64}};
  // The result is copied into a vector so its iteration order can be compared as a whole.
  EXPECT_EQ(std::vector<GemmVariantKey>(keys.begin(), keys.end()), expected);
  // A schedule with no GEMM names gives an empty result, not an error.
  EXPECT_TRUE(gemm_variant_keys(test::schedule_with({"add_f16", "copy_u64"})).empty());
}

// Each message names the first field that failed to parse (row, inner or output) together with the
// full kernel name. 65536 is refused as a row count where 24 is accepted. A sign with no digits, a
// minus sign or an empty tail also fails.
TEST(GemmVariantKeys, UnparsableNumbersNameTheKernel) {
  const struct {
    const char* kernel;
    const char* message;
  } cases[] = {
      {"gemm_f16_init_rows_x_inner_64_output_64",
       "invalid GEMM row operation gemm_f16_init_rows_x_inner_64_output_64"},
      {"gemm_f16_init_rows_65536_inner_64_output_64",
       "invalid GEMM row operation gemm_f16_init_rows_65536_inner_64_output_64"},
      {"gemm_f8_init_rows_+_inner_64_output_64",
       "invalid GEMM row operation gemm_f8_init_rows_+_inner_64_output_64"},
      {"gemm_f16_init_rows_24_inner_-64_output_64",
       "invalid GEMM inner operation gemm_f16_init_rows_24_inner_-64_output_64"},
      {"gemm_f16_f8w_init_rows_24_inner_64_output_",
       "invalid GEMM output operation gemm_f16_f8w_init_rows_24_inner_64_output_"},
      {"gemm_f16_init_rows_x_inner_y_output_z",
       "invalid GEMM row operation gemm_f16_init_rows_x_inner_y_output_z"},
  };
  // A valid name comes first, so the error must come from the bad name that follows it.
  for (const auto& c : cases)
    EXPECT_EQ(link_error({"gemm_f16_init_rows_8_inner_64_output_64", c.kernel}), c.message);
}

// The label joins family, rows, inner and output with hyphens. The first six definitions are
// inner, output, small rows, a single-rows flag, and the init and accumulate symbols, both spelled
// from the family and the three numbers.
TEST(GemmVariantBuild, LabelAndDefinitionsPerFamily) {
  const auto f16 = gemm_variant_build("dev/gemm_f16_64_amp.S", {"gemm_f16", 24, 64, 64}, true);
  EXPECT_EQ(f16.source, "dev/gemm_f16_64_amp.S");
  EXPECT_EQ(f16.label, "gemm_f16-rows-24-inner-64-output-64");
  EXPECT_EQ(
      f16.definitions,
      (std::vector<std::string>{
          "-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=24",
          "-DGEMM_SINGLE_ROWS=1", "-DGEMM_INIT_SMALL_SYMBOL=veltra_gemm_f16_init_rows_24_inner_64_output_64",
          "-DGEMM_ACCUMULATE_SMALL_SYMBOL=veltra_gemm_f16_accumulate_rows_24_inner_64_output_64"}));
  // For gemm_f16 neither the stochastic flag nor the source path changes the definitions.
  EXPECT_EQ(gemm_variant_build("g", {"gemm_f16", 24, 64, 64}, false).definitions, f16.definitions);

  // Drops the six definitions every family shares, leaving only the family-specific extras.
  const auto tail = [](const GemmVariantKey& key, bool stochastic) {
    const auto d = gemm_variant_build("g", key, stochastic).definitions;
    return std::vector<std::string>(d.begin() + 6, d.end());
  };
  EXPECT_EQ(tail({"gemm_f16_f8w", 8, 32, 128}, false),
            std::vector<std::string>{"-DGEMM_INTERLEAVED_WEIGHTS=1"});
  // gemm_f8 always adds native FP8. Only a non-stochastic build adds STOCHASTIC_ROUNDING=0; a
  // stochastic build adds nothing more.
  EXPECT_EQ(tail({"gemm_f8", 8, 32, 128}, true), std::vector<std::string>{"-DGEMM_NATIVE_FP8=1"});
  EXPECT_EQ(tail({"gemm_f8", 8, 32, 128}, false),
            (std::vector<std::string>{"-DGEMM_NATIVE_FP8=1", "-DGEMM_STOCHASTIC_ROUNDING=0"}));
}

TEST(AttentionVariantBuilds, LabelsDefinitionsAndSymbols) {
  ipu_compiler::attention::FlashAttentionPlan plan;
  plan.head_dimension = 72;
  plan.padded_head_dimension = 80;
  plan.key_block_columns = 128;
  const AttentionKernelVariant variant{24, 48, 64, 128};
  // The suffix is Q, small_large query rows, then K, small_large key rows: 24,48,64,128 gives
  // Q24_48K64_128.
  EXPECT_EQ(attention_class_suffix(variant), "Q24_48K64_128");
  // The builds come in a fixed order: codelet, wrapper, QK GEMM, PV GEMM.
  const auto builds = attention_variant_builds("dev", plan, variant);

  EXPECT_EQ(builds[0].source, std::filesystem::path("dev/flash_attention_f16.cpp"));
  EXPECT_EQ(builds[1].source, std::filesystem::path("dev/flash_attention_f16.S"));
  EXPECT_EQ(builds[2].source, std::filesystem::path("dev/gemm_f16_64_amp.S"));
  // Both GEMMs share one assembler source and differ only in their definitions.
  EXPECT_EQ(builds[3].source, builds[2].source);
  // Labels carry the suffix in lower case.
  EXPECT_EQ(builds[0].label, "flash-attention-codelet-q24_48_k64_128");
  EXPECT_EQ(builds[1].label, "flash-attention-wrapper-q24_48_k64_128");
  EXPECT_EQ(builds[2].label, "attention-qk-q24_48_k64_128");
  EXPECT_EQ(builds[3].label, "attention-pv-q24_48_k64_128");

  // The first seven definitions are the plan's head sizes and the variant's row counts. Renames
  // follow that append the suffix to each codelet class name; only the first and the last rename
  // are checked.
  ASSERT_EQ(builds[0].definitions.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(builds[0].definitions.begin(), builds[0].definitions.begin() + 8),
            (std::vector<std::string>{"-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_PADDED_HEAD_DIMENSION=80",
                                      "-DATTENTION_KEY_BLOCK_COLUMNS=128", "-DATTENTION_SMALL_QUERY_ROWS=24",
                                      "-DATTENTION_LARGE_QUERY_ROWS=48", "-DATTENTION_SMALL_KEY_ROWS=64",
                                      "-DATTENTION_LARGE_KEY_ROWS=128",
                                      "-DAttentionSoftmaxSmallQuerySmallKeyF16="
                                      "AttentionSoftmaxSmallQuerySmallKeyF16Q24_48K64_128"}));
  EXPECT_EQ(builds[0].definitions.back(),
            "-DAttentionMergeLargeQueryFinalBlockF16=AttentionMergeLargeQueryFinalBlockF16Q24_48K64_128");

  // The wrapper's 25 definitions rename the `__runCodelet_` entry points and the lower-case
  // symbols, appending the suffix to each.
  ASSERT_EQ(builds[1].definitions.size(), 25u);
  EXPECT_EQ(builds[1].definitions[0],
            "-D__runCodelet_AttentionSoftmaxSmallQuerySmallKeyF16=__runCodelet_"
            "AttentionSoftmaxSmallQuerySmallKeyF16"
            "Q24_48K64_128");
  EXPECT_EQ(builds[1].definitions[1],
            "-Dveltra_attention_softmax_small_query_small_key_f16=veltra_attention_softmax_small_query_small_"
            "key_f16_"
            "q24_48_k64_128");
  EXPECT_EQ(builds[1].definitions.back(),
            "-Dveltra_attention_f32_to_f16=veltra_attention_f32_to_f16_q24_48_k64_128");

  // For QK, inner is the padded head dimension (80) and output is key_block_columns (128). Small
  // and large rows are the query rows 24 and 48, and each init and accumulate symbol has a small
  // and a large form.
  EXPECT_EQ(builds[2].definitions,
            (std::vector<std::string>{
                "-DGEMM_INNER_BLOCK_DIMENSION=80", "-DGEMM_OUTPUT_COLUMNS=128", "-DGEMM_SMALL_ROWS=24",
                "-DGEMM_LARGE_ROWS=48",
                "-DGEMM_INIT_SMALL_SYMBOL=veltra_attention_qk_init_small_rows_q24_48_k64_128",
                "-DGEMM_INIT_LARGE_SYMBOL=veltra_attention_qk_init_large_rows_q24_48_k64_128",
                "-DGEMM_ACCUMULATE_SMALL_SYMBOL=veltra_attention_qk_accumulate_small_rows_q24_48_k64_128",
                "-DGEMM_ACCUMULATE_LARGE_SYMBOL=veltra_attention_qk_accumulate_large_rows_q24_48_k64_128"}));
  // PV swaps the two sizes: inner becomes 128 and output becomes 80. The definition layout matches
  // QK, so index 7 is the large-rows accumulate symbol.
  EXPECT_EQ(builds[3].definitions[0], "-DGEMM_INNER_BLOCK_DIMENSION=128");
  EXPECT_EQ(builds[3].definitions[1], "-DGEMM_OUTPUT_COLUMNS=80");
  EXPECT_EQ(builds[3].definitions[7],
            "-DGEMM_ACCUMULATE_LARGE_SYMBOL=veltra_attention_pv_accumulate_large_rows_q24_48_k64_128");
}

TEST(DeviceSourceFolder, IsTheRuntimeFolderJoinedWithDevice) {
  EXPECT_EQ(device_source_folder().filename(), "device");
  EXPECT_TRUE(std::filesystem::is_regular_file(device_source_folder() / "gemm_f16_64_amp.S"));
}

}  // namespace
}  // namespace marwen

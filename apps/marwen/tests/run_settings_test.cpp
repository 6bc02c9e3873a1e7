/*
 * Tests the readers that turn environment variables into run settings. Each case builds a fixed
 * Environment with test::env and compares either the reader's result or, through stop_text, the
 * exact text of the RunError it stops with. Numeric readers accept a leading "+" but no "-" or
 * surrounding spaces, and treat a value that is not UTF-8 as unset. Switch variables count as on
 * whenever present, even when empty, "0" or not UTF-8. The last two tests record each looked-up
 * name, which fixes the order in which the readers consult the environment.
 */
#include "marwen/run_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "marwen/encoder_configuration.hpp"
#include "marwen/encoder_tuning.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using test::env;
using test::stop_text;

TEST(EncoderTuning, EveryBlockShapeVariableFillsItsFieldAndHasItsMessage) {
  using T = SiglipEncoderTuning;
  // Each entry pairs a variable with the SiglipEncoderTuning member it fills and the message its
  // overflow stops with. There are 16 entries, one for each 16-bit block-shape field.
  const struct {
    const char* name;
    // A pointer to member, so the loop can write the one expected field with expected.*c.field and
    // leave the rest at their defaults.
    std::uint16_t T::*field;
    const char* too_large;
  } cases[] = {
      {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", &T::gemm_row_block_rows, "GEMM row block rows exceed u16"},
      {"IPU_SIGLIP_QKV_ROW_BLOCK_ROWS", &T::qkv_row_block_rows, "QKV row block rows exceed u16"},
      {"IPU_SIGLIP_ATTENTION_OUTPUT_ROW_BLOCK_ROWS", &T::attention_output_row_block_rows,
       "attention-output row block rows exceed u16"},
      {"IPU_SIGLIP_MLP_UP_ROW_BLOCK_ROWS", &T::mlp_up_row_block_rows, "MLP-up row block rows exceed u16"},
      {"IPU_SIGLIP_MLP_DOWN_ROW_BLOCK_ROWS", &T::mlp_down_row_block_rows,
       "MLP-down row block rows exceed u16"},
      {"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", &T::row_gemm_inner_block_columns,
       "row-sharded GEMM inner block columns exceed u16"},
      {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", &T::qkv_inner_block_columns,
       "QKV inner block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", &T::attention_output_inner_block_columns,
       "attention-output inner block columns exceed u16"},
      {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", &T::mlp_up_inner_block_columns,
       "MLP-up inner block columns exceed u16"},
      {"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", &T::gemm_output_block_columns,
       "GEMM output block columns exceed u16"},
      {"IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", &T::qkv_output_block_columns,
       "QKV output block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", &T::attention_output_block_columns,
       "attention-output block columns exceed u16"},
      {"IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", &T::mlp_up_output_block_columns,
       "MLP-up output block columns exceed u16"},
      {"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", &T::mlp_down_output_block_columns,
       "MLP-down output block columns exceed u16"},
      {"IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", &T::attention_query_block_rows,
       "attention query block rows exceed u16"},
      {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", &T::attention_key_block_rows,
       "attention key block rows exceed u16"},
  };
  // Unset: every shape left to the planner, the row-block search on.
  SiglipEncoderTuning unset;
  // With nothing set, every field keeps its default except the automatic row-block search, which
  // the reader turns on. So a default-constructed struct with this flag set must equal the
  // reader's result.
  unset.automatic_gemm_row_blocks = true;
  EXPECT_EQ(read_encoder_tuning(env()), unset);
  for (const auto& c : cases) {
    SiglipEncoderTuning expected = unset;
    // 65535 is the largest 16-bit value, so "+65535" checks both the plus sign and the upper
    // bound.
    expected.*c.field = 65535;
    EXPECT_EQ(read_encoder_tuning(env({{c.name, "+65535"}})), expected) << c.name;
    // An overflow stops with the field's own "exceed u16" message, not the parser's generic text.
    EXPECT_EQ(stop_text([&] { read_encoder_tuning(env({{c.name, "65536"}})); }), c.too_large);
    EXPECT_EQ(stop_text([&] {
                // A trailing space is not trimmed. The stop names the variable and quotes the raw
                // value.
                read_encoder_tuning(env({{c.name, "1 "}}));
              }),
              std::string(c.name) + " has an invalid value \"1 \": invalid digit found in string");
  }
  // This switch is numeric rather than present-means-on: "0" turns the search off, and any nonzero
  // value, even 4294967295, turns it on.
  EXPECT_FALSE(
      read_encoder_tuning(env({{"IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "0"}})).automatic_gemm_row_blocks);
  EXPECT_TRUE(read_encoder_tuning(env({{"IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "4294967295"}}))
                  .automatic_gemm_row_blocks);
}

// The plain unsigned variables: default when unset or not UTF-8, "+" accepted,
// a bad value stops naming the variable.
TEST(UnsignedVariables, DefaultsPlusSignAndStops) {
  // Each case holds a variable, a reader widened to a 64-bit result (bool readers become 0 or 1),
  // and the value expected when the variable is unset.
  const struct {
    const char* name;
    std::function<std::uint64_t(const Environment&)> read;
    std::uint64_t fallback;
  } cases[] = {
      {"IPU_SIGLIP_INVOCATIONS", [](const Environment& e) { return read_invocation_count(e); }, 1},
      {"IPU_SIGLIP_ENABLE_TEMPLATES",
       [](const Environment& e) { return std::uint64_t{read_templates_enabled(e)}; }, 1},
      {"IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING",
       [](const Environment& e) { return std::uint64_t{read_native_fp8_stochastic_rounding(e)}; }, 1},
      {"IPU_SIGLIP_DETAILED_DIAGNOSTICS",
       [](const Environment& e) { return std::uint64_t{read_diagnostics_settings(e, 1, 1, false).detailed}; },
       1},
      {"IPU_CLOCK_HZ", [](const Environment& e) { return read_clock_hz(e); }, 1'500'000'000},
  };
  for (const auto& c : cases) {
    // An unset variable and a value that is not UTF-8 both give the fallback.
    EXPECT_EQ(c.read(env()), c.fallback) << c.name;
    EXPECT_EQ(c.read(env({{c.name, test::kNotUtf8}})), c.fallback) << c.name;
    // "+0" shows that zero is accepted even where the default is 1.
    EXPECT_EQ(c.read(env({{c.name, "+0"}})), 0u) << c.name;
    // Only that a stop happens is checked, because the message for "-1" differs from reader to
    // reader.
    EXPECT_NE(stop_text([&] { c.read(env({{c.name, "-1"}})); }), "<no stop>") << c.name;
  }
  EXPECT_EQ(read_invocation_count(env({{"IPU_SIGLIP_INVOCATIONS", "+3"}})), 3u);
  // Unlike a non-UTF-8 value, an empty value is not treated as unset. It stops with the parser's
  // empty-string error.
  EXPECT_EQ(stop_text([] {
              read_invocation_count(env({{"IPU_SIGLIP_INVOCATIONS", ""}}));
            }),
            "IPU_SIGLIP_INVOCATIONS has an invalid value \"\": cannot parse integer from empty string");
  // The clock reader takes the full 64-bit range; 18446744073709551615 reads as the maximum.
  EXPECT_EQ(read_clock_hz(env({{"IPU_CLOCK_HZ", "18446744073709551615"}})),
            std::numeric_limits<std::uint64_t>::max());
  // A float form such as "1.5e9" gets the clock's own message rather than the quoted-value parse
  // error.
  EXPECT_EQ(stop_text([] {
              read_clock_hz(env({{"IPU_CLOCK_HZ", "1.5e9"}}));
            }),
            "IPU_CLOCK_HZ must be an integer");
}

// The thresholds default to 0.2 and 0.995 and accept a sign, an exponent, a bare ".5", NAN, and
// infinity spelled in any letter case. A trailing space still stops.
TEST(FloatVariables, ThresholdsReadAnyFloatForm) {
  EXPECT_EQ(read_f16_max_error(env()), 0.2F);
  EXPECT_EQ(read_min_cosine(env()), 0.995F);
  EXPECT_EQ(read_f16_max_error(env({{"IPU_F16_MAX_ERROR", test::kNotUtf8}})), 0.2F);
  EXPECT_EQ(read_f16_max_error(env({{"IPU_F16_MAX_ERROR", "+1e-1"}})), 0.1F);
  EXPECT_EQ(read_f16_max_error(env({{"IPU_F16_MAX_ERROR", "InFiNiTy"}})),
            std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(read_min_cosine(env({{"IPU_SIGLIP_MIN_COSINE", "NAN"}}))));
  EXPECT_EQ(read_min_cosine(env({{"IPU_SIGLIP_MIN_COSINE", "-.5"}})), -0.5F);
  EXPECT_EQ(stop_text([] {
              read_min_cosine(env({{"IPU_SIGLIP_MIN_COSINE", "0.99 "}}));
            }),
            "IPU_SIGLIP_MIN_COSINE has an invalid value \"0.99 \": invalid float literal");
}

// Detailed diagnostics default to on only when both counts are 1. Setting the variable to any
// value turns them on even at counts of 2.
TEST(Diagnostics, DefaultsSwitchesAndLayerSet) {
  EXPECT_TRUE(read_diagnostics_settings(env(), 1, 1, false).detailed);
  EXPECT_FALSE(read_diagnostics_settings(env(), 2, 1, false).detailed);
  EXPECT_FALSE(read_diagnostics_settings(env(), 1, 2, false).detailed);
  EXPECT_TRUE(
      read_diagnostics_settings(env({{"IPU_SIGLIP_DETAILED_DIAGNOSTICS", "7"}}), 2, 2, false).detailed);
  // retain_profile_metadata defaults to the last argument.
  EXPECT_TRUE(read_diagnostics_settings(env(), 1, 1, true).retain_profile_metadata);

  // The three switches are on here even though their values are empty, not UTF-8, and "0".
  const auto all = read_diagnostics_settings(env({{"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", ""},
                                                  {"IPU_SIGLIP_RETAIN_PROFILE_METADATA", test::kNotUtf8},
                                                  {"IPU_SIGLIP_MAP_DIAGNOSTICS", "0"},
                                                  {"IPU_SIGLIP_DIAGNOSTIC_LAYERS", "2,+0,2"}}),
                                             3, 1, false);
  EXPECT_TRUE(all.boundaries);
  EXPECT_TRUE(all.retain_profile_metadata);
  EXPECT_TRUE(all.map_diagnostics);
  // The layer list "2,+0,2" accepts the plus sign and collapses the repeated 2, giving the set {0,
  // 2}.
  EXPECT_EQ(all.layers, (std::set<std::size_t>{0, 2}));
  // A layer list that is not UTF-8 counts as unset and gives an empty set.
  EXPECT_TRUE(read_diagnostics_settings(env({{"IPU_SIGLIP_DIAGNOSTIC_LAYERS", test::kNotUtf8}}), 3, 1, false)
                  .layers.empty());

  // With the first count at 3, layer indices 0 to 2 are valid, so "3" stops. Unlike the weight
  // prefixes, empty pieces stop here, and so do spaces and a minus sign.
  const struct {
    const char* layers;
    const char* message;
  } cases[] = {
      {"3", "diagnostic layer is outside the compiled encoder"},
      {"0,,1", "invalid diagnostic layer \"\": cannot parse integer from empty string"},
      {"0, 1", "invalid diagnostic layer \" 1\": invalid digit found in string"},
      {"", "invalid diagnostic layer \"\": cannot parse integer from empty string"},
      {"-1", "invalid diagnostic layer \"-1\": invalid digit found in string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_text([&] {
                read_diagnostics_settings(env({{"IPU_SIGLIP_DIAGNOSTIC_LAYERS", c.layers}}), 3, 1, false);
              }),
              c.message)
        << c.layers;
  }
}

// Prefixes are split on commas, and empty pieces are dropped without trimming. So ",a, b,,c."
// keeps " b" with its space, and a value that is not UTF-8 gives an empty list.
TEST(Lists, WeightPrefixesDropEmptyPiecesWithoutTrimming) {
  EXPECT_TRUE(read_verify_weight_prefixes(env()).empty());
  EXPECT_EQ(read_verify_weight_prefixes(env({{"IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES", ",a, b,,c."}})),
            (std::vector<std::string>{"a", " b", "c."}));
  EXPECT_TRUE(
      read_verify_weight_prefixes(env({{"IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES", test::kNotUtf8}})).empty());
}

TEST(StartOutputsAndDevice, PathsSwitchesAndDefaults) {
  // When unset, the model path ends in the so400m folder name and the reference is the batch-1
  // profile archive.
  const auto start = read_run_start(env());
  EXPECT_FALSE(start.profile_requested);
  EXPECT_FALSE(start.map_only);
  EXPECT_EQ(start.model.filename(), "siglip-so400m-patch14-384");
  EXPECT_EQ(start.reference, "profiles/siglip/reference-b1.safetensors");
  // The model path keeps its raw bytes: "/m\xff" comes back unchanged in native(), so this path is
  // not held to the UTF-8 rule. The two switches are on despite their empty and non-UTF-8 values.
  const auto set = read_run_start(env({{"IPU_PROFILE_OUTPUT", ""},
                                       {"IPU_SIGLIP_MODEL", "/m\xff"},
                                       {"IPU_SIGLIP_REFERENCE", "r.safetensors"},
                                       {"IPU_SIGLIP_MAP_ONLY", test::kNotUtf8}}));
  EXPECT_TRUE(set.profile_requested);
  EXPECT_TRUE(set.map_only);
  EXPECT_EQ(set.model.native(), "/m\xff");
  EXPECT_EQ(set.reference, "r.safetensors");

  // Every output path is absent when unset. build_only is a present-means-on switch, so an empty
  // value sets it.
  const auto none = read_output_settings(env());
  EXPECT_FALSE(none.load_package || none.memory_profile_output || none.package_output || none.input_output);
  EXPECT_FALSE(none.build_only);
  const auto outputs = read_output_settings(env({{"IPU_SIGLIP_LOAD_PACKAGE", "a"},
                                                 {"IPU_MEMORY_PROFILE_OUTPUT", "b"},
                                                 {"IPU_SIGLIP_PACKAGE_OUTPUT", "c"},
                                                 {"IPU_SIGLIP_INPUT_OUTPUT", "d"},
                                                 {"IPU_SIGLIP_BUILD_ONLY", ""}}));
  EXPECT_EQ(outputs.load_package, "a");
  EXPECT_EQ(outputs.memory_profile_output, "b");
  EXPECT_EQ(outputs.package_output, "c");
  EXPECT_EQ(outputs.input_output, "d");
  EXPECT_TRUE(outputs.build_only);

  // The bootloader defaults to the SDK root joined with bin/ipu/tile_bootloader_ipu2.elf, so
  // "/sdk" gives "/sdk/bin/ipu/tile_bootloader_ipu2.elf". The device defaults to /dev/ipu0.
  const auto device = read_device_settings(env({{"POPLAR_SDK_ENABLED", "/sdk"}, {"IPU_CONFIG", "cfg"}}));
  EXPECT_EQ(device.bootloader, "/sdk/bin/ipu/tile_bootloader_ipu2.elf");
  EXPECT_EQ(device.device, "/dev/ipu0");
  const auto chosen = read_device_settings(env({{"POPLAR_SDK_ENABLED", "/sdk"},
                                                {"IPU_CONFIG", "cfg"},
                                                {"IPU_BOOTLOADER", "boot.elf"},
                                                {"IPU_DEVICE", "/dev/ipu3"}}));
  EXPECT_EQ(chosen.bootloader, "boot.elf");
  EXPECT_EQ(chosen.device, "/dev/ipu3");
  // A device name that is not UTF-8 falls back to /dev/ipu0.
  EXPECT_EQ(read_device_settings(
                env({{"POPLAR_SDK_ENABLED", "/sdk"}, {"IPU_CONFIG", "c"}, {"IPU_DEVICE", test::kNotUtf8}}))
                .device,
            "/dev/ipu0");
  // POPLAR_SDK_ENABLED and IPU_CONFIG are both required, and each missing one stops by name.
  EXPECT_EQ(stop_text([] {
              read_device_settings(env({{"IPU_CONFIG", "cfg"}}));
            }),
            "POPLAR_SDK_ENABLED must be set");
  EXPECT_EQ(stop_text([] {
              read_device_settings(env({{"POPLAR_SDK_ENABLED", "/sdk"}}));
            }),
            "IPU_CONFIG must be set");

  // Here an unparsable clock gives no clock instead of the stop that read_clock_hz makes. With the
  // flag true, "+100" reads as 100.
  const auto verification = read_verification_settings(env({{"IPU_CLOCK_HZ", "bad"}}), false);
  EXPECT_FALSE(verification.clock_hz);
  EXPECT_EQ(read_verification_settings(env({{"IPU_CLOCK_HZ", "+100"}}), true).clock_hz, 100u);
}

// Records the names a reader looks up, all unset.
struct RecordingEnvironment {
  // Every lookup is appended in call order, repeats included.
  std::vector<std::string> names;
  Environment environment() {
    // The lambda captures this, so the recorder must outlive any Environment it hands out.
    return Environment([this](std::string_view name) -> std::optional<std::string> {
      names.emplace_back(name);
      return std::nullopt;
    });
  }
};

// With every variable unset, the reader looks up the batch and order variables, then the row
// block, the layer selection, weight storage, the precisions, the resident F16 prefix, and finally
// the tuning variables.
TEST(ReadingOrder, EncoderConfigurationReadsVariablesInTheRunOrder) {
  RecordingEnvironment recorder;
  const auto config = read_encoder_configuration(recorder.environment(), test::so400m());
  std::vector<std::string> expected = {"IPU_SIGLIP_BATCH_SIZE",      "IPU_SIGLIP_RESIDENT_ORDER",
                                       "IPU_SIGLIP_TRANSIENT_ORDER", "IPU_SIGLIP_ROW_BLOCK_ROWS",
                                       "IPU_SIGLIP_LAYER_COUNT",     "IPU_SIGLIP_FULL_MODEL",
                                       "IPU_SIGLIP_POST_NORM_ONLY",  "IPU_SIGLIP_WEIGHT_STORAGE"};
  // For each of the four linears, the plural _PRECISIONS name is looked up before the singular
  // _PRECISION.
  for (const char* prefix :
       {"IPU_SIGLIP_QKV", "IPU_SIGLIP_ATTENTION_OUTPUT", "IPU_SIGLIP_MLP_UP", "IPU_SIGLIP_MLP_DOWN"}) {
    expected.push_back(std::string(prefix) + "_PRECISIONS");
    expected.push_back(std::string(prefix) + "_PRECISION");
  }
  expected.push_back("IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS");
  for (const char* name :
       {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", "IPU_SIGLIP_QKV_ROW_BLOCK_ROWS",
        "IPU_SIGLIP_ATTENTION_OUTPUT_ROW_BLOCK_ROWS", "IPU_SIGLIP_MLP_UP_ROW_BLOCK_ROWS",
        "IPU_SIGLIP_MLP_DOWN_ROW_BLOCK_ROWS", "IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS",
        "IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS",
        "IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS",
        "IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS",
        "IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS",
        "IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS",
        "IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS"}) {
    expected.emplace_back(name);
  }
  // Exact equality means any added, dropped or reordered lookup fails this test.
  EXPECT_EQ(recorder.names, expected);
  // The defaults follow: one layer, F143 weight storage, a resident F16 prefix of 1, F143-expanded
  // QKV in layer 0, the automatic row-block search on, and no explicit row block.
  EXPECT_EQ(config.layers.layer_count, 1u);
  EXPECT_EQ(config.weight_storage, WeightStorage::F143);
  EXPECT_EQ(config.resident_f16_prefix, 1u);
  EXPECT_EQ(config.leading_layers_sharing_first_precision(), 1u);
  EXPECT_EQ(config.effective_precision(0).qkv, SiglipLinearPrecision::f143_expanded());
  EXPECT_TRUE(config.tuning.automatic_gemm_row_blocks);
  EXPECT_FALSE(config.explicit_row_block);
}

// One environment serves four readers in a row. The recorded names show the clock being read
// before the logical output and the two thresholds.
TEST(ReadingOrder, LaterGroupsKeepTheirOrder) {
  RecordingEnvironment recorder;
  const auto e = recorder.environment();
  read_run_start(e);
  read_diagnostics_settings(e, 1, 1, false);
  read_output_settings(e);
  read_verification_settings(e, true);
  EXPECT_EQ(recorder.names,
            (std::vector<std::string>{
                "IPU_PROFILE_OUTPUT", "IPU_SIGLIP_MODEL", "IPU_SIGLIP_REFERENCE", "IPU_SIGLIP_MAP_ONLY",
                "IPU_SIGLIP_DETAILED_DIAGNOSTICS", "IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES",
                "IPU_SIGLIP_RETAIN_PROFILE_METADATA", "IPU_SIGLIP_MAP_DIAGNOSTICS",
                "IPU_SIGLIP_DIAGNOSTIC_LAYERS", "IPU_SIGLIP_LOAD_PACKAGE", "IPU_MEMORY_PROFILE_OUTPUT",
                "IPU_SIGLIP_PACKAGE_OUTPUT", "IPU_SIGLIP_INPUT_OUTPUT", "IPU_SIGLIP_BUILD_ONLY",
                "IPU_CLOCK_HZ", "IPU_SIGLIP_LOGICAL_OUTPUT", "IPU_F16_MAX_ERROR", "IPU_SIGLIP_MIN_COSINE"}));
}

}  // namespace
}  // namespace marwen

/*
 * Checks how precisions for the linear projections are read from environment variables: the weight
 * storage word, one precision or a per-layer list for each projection, and the activation scales
 * that native kinds need. It also checks the exact stop message for each malformed value.
 * read_encoder_precisions reads four projection schedules, QKV first, and joins them into one
 * record per layer. effective_precision, together with the resident F16 prefix, turns the F16
 * projections of later layers into F143 expanded. Each case builds its own environment with
 * test::env, and schedules are compared through debug() text or equality.
 */
#include "marwen/precision_schedule.hpp"

#include <gtest/gtest.h>

#include "run_test_support.hpp"

namespace marwen {
namespace {

using test::env;
using test::stop_text;
using P = SiglipLinearPrecision;
using Schedule = std::vector<SiglipLinearPrecision>;

constexpr auto kF16 = SiglipLinearPrecision::Kind::F16;
constexpr auto kExpanded = SiglipLinearPrecision::Kind::F143Expanded;

// Reads the QKV schedule, using kind for layers that no variable sets. The prefix IPU_SIGLIP_QKV
// yields the _PRECISION, _PRECISIONS, _ACTIVATION_SCALE and _ACTIVATION_SCALES variables.
Schedule qkv(const test::Variables& variables, std::size_t layers,
             SiglipLinearPrecision::Kind kind = kExpanded) {
  return linear_precision_schedule(env(variables), "IPU_SIGLIP_QKV", kind, layers);
}

TEST(WeightStorage, ExactLowerCaseWords) {
  // An unset or non-UTF-8 value falls back to F143.
  EXPECT_EQ(read_weight_storage(env()), WeightStorage::F143);
  EXPECT_EQ(read_weight_storage(env({{"IPU_SIGLIP_WEIGHT_STORAGE", test::kNotUtf8}})), WeightStorage::F143);
  EXPECT_EQ(read_weight_storage(env({{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}})), WeightStorage::F16);
  EXPECT_EQ(read_weight_storage(env({{"IPU_SIGLIP_WEIGHT_STORAGE", "f143"}})), WeightStorage::F143);
  // Matching is exact: upper case, a trailing blank, empty text or another word all stop, and the
  // message echoes the value unquoted.
  for (const char* bad : {"F16", "f16 ", "", "fp8"}) {
    EXPECT_EQ(stop_text([&] {
                read_weight_storage(env({{"IPU_SIGLIP_WEIGHT_STORAGE", bad}}));
              }),
              std::string("unsupported SigLIP weight storage ") + bad +
                  " in IPU_SIGLIP_WEIGHT_STORAGE; expected f16 or f143");
  }
  EXPECT_EQ(default_precision_kind(WeightStorage::F16), kF16);
  EXPECT_EQ(default_precision_kind(WeightStorage::F143), kExpanded);
  // The display name is upper case, unlike the accepted words.
  EXPECT_EQ(weight_storage_name(WeightStorage::F143), "F143");
}

TEST(PrecisionSchedule, OneOrLayerCountPieces) {
  // Either variable takes one value for every layer or exactly one value per layer; a single value
  // is repeated for each layer.
  const struct {
    test::Variables variables;
    std::size_t layers;
    Schedule expected;
  } cases[] = {
      {{}, 2, {P::f143_expanded(), P::f143_expanded()}},
      {{{"IPU_SIGLIP_QKV_PRECISION", test::kNotUtf8}}, 1, {P::f143_expanded()}},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f16"}}, 3, {P::f16(), P::f16(), P::f16()}},
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16,f143-expanded,f16"}}, 3, {P::f16(), P::f143_expanded(), P::f16()}},
      // The plural variable wins over the singular one.
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16"}, {"IPU_SIGLIP_QKV_PRECISION", "f143-expanded"}}, 1, {P::f16()}},
      // One native piece with one scale for every layer, or a scale per layer.
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "-3"}},
       2,
       {P::f143_native(-3), P::f143_native(-3)}},
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16,f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "+4,-128"}},
       2,
       {P::f16(), P::f143_native(-128)}},
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f143-native,f143-native"},
        {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "127"}},
       2,
       {P::f143_native(127), P::f143_native(127)}},
      // The list of scales wins over the single scale.
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"},
        {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "1"},
        {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "x"}},
       1,
       {P::f143_native(1)}},
      // Without a native piece no scale variable is read, however bad.
      {{{"IPU_SIGLIP_QKV_PRECISION", "f16"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "junk"}}, 1, {P::f16()}},
  };
  for (const auto& c : cases) {
    // debug() text compares both the kind and the scale.
    const auto schedule = qkv(c.variables, c.layers);
    ASSERT_EQ(schedule.size(), c.expected.size());
    for (std::size_t i = 0; i < schedule.size(); ++i) {
      EXPECT_EQ(schedule[i].debug(), c.expected[i].debug()) << "layer " << i;
    }
  }
  // With nothing set, the default kind passed in is used.
  EXPECT_EQ(qkv({}, 1, kF16)[0].kind, kF16);
}

// The stop for an unknown precision name: the piece, the variable read and
// the valid names.
std::string unsupported(std::string_view quoted_piece, std::string_view variable) {
  return std::string("unsupported precision ") + std::string(quoted_piece) + " in " + std::string(variable) +
         "; expected f16, f143-expanded or f143-native";
}

TEST(PrecisionSchedule, StopMessages) {
  // Counts must match the layer count, so two values for three layers stop. Blanks around commas
  // are not trimmed and make the piece unknown, and a trailing comma yields an empty piece. Scales
  // must fit in a signed byte, -128 to 127, so 128 stops.
  const struct {
    test::Variables variables;
    std::size_t layers;
    std::string message;
  } cases[] = {
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16,f143-expanded"}},
       3,
       "IPU_SIGLIP_QKV_PRECISIONS must contain one value or exactly 3 layer values"},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f16,f16"}},
       3,
       "IPU_SIGLIP_QKV_PRECISION must contain one value or exactly 3 layer values"},
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16, f16, f16"}},
       3,
       unsupported("\" f16\"", "IPU_SIGLIP_QKV_PRECISIONS")},
      {{{"IPU_SIGLIP_QKV_PRECISION", ""}}, 1, unsupported("\"\"", "IPU_SIGLIP_QKV_PRECISION")},
      {{{"IPU_SIGLIP_QKV_PRECISION", "F16"}}, 1, unsupported("\"F16\"", "IPU_SIGLIP_QKV_PRECISION")},
      {{{"IPU_SIGLIP_QKV_PRECISIONS", "f16,"}}, 2, unsupported("\"\"", "IPU_SIGLIP_QKV_PRECISIONS")},
      {{{"IPU_SIGLIP_QKV_PRECISION", "garbage"}}, 2, unsupported("\"garbage\"", "IPU_SIGLIP_QKV_PRECISION")},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}},
       1,
       "IPU_SIGLIP_QKV_ACTIVATION_SCALE or IPU_SIGLIP_QKV_ACTIVATION_SCALES is required for native FP8"},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "128"}},
       1,
       "IPU_SIGLIP_QKV_ACTIVATION_SCALE must be an i8"},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "1,x"}},
       2,
       "IPU_SIGLIP_QKV_ACTIVATION_SCALES must be a comma-separated list of i8 values"},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "1, 2"}},
       2,
       "IPU_SIGLIP_QKV_ACTIVATION_SCALES must be a comma-separated list of i8 values"},
      {{{"IPU_SIGLIP_QKV_PRECISION", "f143-native"}, {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "1,2"}},
       3,
       "IPU_SIGLIP_QKV_ACTIVATION_SCALES must contain one value or exactly 3 layer values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_text([&] { qkv(c.variables, c.layers); }), c.message);
  }
}

TEST(EncoderPrecisions, FourProjectionsJoinedPerLayer) {
  // F16 storage makes F16 the default for unset projections. Attention output gets one value per
  // layer, and MLP up is native with scale 2 in both layers.
  const auto records =
      read_encoder_precisions(env({{"IPU_SIGLIP_ATTENTION_OUTPUT_PRECISIONS", "f16,f143-expanded"},
                                   {"IPU_SIGLIP_MLP_UP_PRECISION", "f143-native"},
                                   {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "2"},
                                   {"IPU_SIGLIP_MLP_DOWN_PRECISION", "f143-expanded"}}),
                              WeightStorage::F16, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (SiglipEncoderPrecision{P::f16(), P::f16(), P::f143_native(2), P::f143_expanded()}));
  EXPECT_EQ(records[1],
            (SiglipEncoderPrecision{P::f16(), P::f143_expanded(), P::f143_native(2), P::f143_expanded()}));
  // The native kind maps to the F8F143 GEMM type, and the expanded kind maps to F16F8Weights.
  EXPECT_EQ(gemm_data_type_code(records[0].mlp_up), ipu_compiler::GemmDataType::F8F143);
  EXPECT_EQ(gemm_data_type_code(records[0].mlp_down), ipu_compiler::GemmDataType::F16F8Weights);
  // QKV is read first: its failure wins over a later projection's.
  EXPECT_EQ(stop_text([] {
              read_encoder_precisions(
                  env({{"IPU_SIGLIP_QKV_PRECISION", "a"}, {"IPU_SIGLIP_MLP_DOWN_PRECISION", "b"}}),
                  WeightStorage::F143, 1);
            }),
            unsupported("\"a\"", "IPU_SIGLIP_QKV_PRECISION"));
}

TEST(ResidentF16Prefix, LaterLayersExpandTheirF16Projections) {
  const SiglipEncoderPrecision mixed{P::f16(), P::f143_native(-2), P::f16(), P::f143_expanded()};
  const SiglipEncoderPrecision expanded{P::f143_expanded(), P::f143_native(-2), P::f143_expanded(),
                                        P::f143_expanded()};
  // Inside the prefix (layer 0 with prefix 1) the record is unchanged. Past it, every F16
  // projection becomes F143 expanded, and the other kinds stay as they are.
  EXPECT_EQ(effective_precision(mixed, 0, 1), mixed);
  EXPECT_EQ(effective_precision(mixed, 1, 1), expanded);
  EXPECT_EQ(effective_precision(mixed, 0, 0), expanded);

  // The prefix defaults to the layer count and may not exceed it.
  EXPECT_EQ(read_resident_f16_prefix_layers(env(), 3), 3u);
  EXPECT_EQ(read_resident_f16_prefix_layers(env({{"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "+0"}}), 3), 0u);
  EXPECT_EQ(stop_text([] {
              read_resident_f16_prefix_layers(env({{"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "4"}}), 3);
            }),
            "assertion failed: resident_f16_prefix <= layer_count (IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS 4, "
            "3 layers)");

  // F16 storage: all layers F16 by default; with prefix 0 every layer is expanded.
  const auto f16 = read_encoder_precisions(env(), WeightStorage::F16, 3);
  // This counts the leading layers whose effective precision matches layer 0's. With prefix 0
  // every layer is expanded, so all three still match.
  EXPECT_EQ(leading_layers_sharing_first_precision(f16, 3), 3u);
  EXPECT_EQ(leading_layers_sharing_first_precision(f16, 0), 3u);
  EXPECT_EQ(effective_precision(f16[2], 2, 0).qkv, P::f143_expanded());
  // Prefix 2: layers 0 and 1 stay F16, layer 2 differs.
  EXPECT_EQ(leading_layers_sharing_first_precision(f16, 2), 2u);
  // No layers gives zero.
  EXPECT_EQ(leading_layers_sharing_first_precision({}, 0), 0u);
}

TEST(LinearPrecision, NativeScalesCountOnlyForNativeKinds) {
  EXPECT_TRUE(same_precision(P::f143_native(1), P::f143_native(1)));
  EXPECT_FALSE(same_precision(P::f143_native(1), P::f143_native(2)));
  // The scale of an expanded piece plays no part in the comparison.
  EXPECT_TRUE(same_precision(P{P::Kind::F143Expanded, 5}, P::f143_expanded()));
  EXPECT_FALSE(same_precision(P::f16(), P::f143_expanded()));
  EXPECT_EQ(P::f143_native(-7).debug(), "F143Native { activation_scale: -7 }");
  // A stray scale byte on an expanded projection does not end the shared run.
  const SiglipEncoderPrecision plain{P::f143_expanded(), P::f143_expanded(), P::f143_expanded(),
                                     P::f143_native(3)};
  SiglipEncoderPrecision stray = plain;
  stray.mlp_up.activation_scale = 9;
  // stray differs from plain only in the scale of an expanded projection, so both layers count. A
  // different native scale on mlp_down ends the run at one.
  EXPECT_EQ(leading_layers_sharing_first_precision({plain, stray}, 2), 2u);
  stray.mlp_down = P::f143_native(4);
  EXPECT_EQ(leading_layers_sharing_first_precision({plain, stray}, 2), 1u);
}

}  // namespace
}  // namespace marwen

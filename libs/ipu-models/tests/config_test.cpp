/*
 * Checks how SiglipConfigFile turns config.json text into a SiglipVisionConfig: which vision
 * fields are required, which take defaults, how the patch grid and sequence length derive from
 * them, and how bad JSON, wrong types and file faults surface as ModelError kinds. Texts are built
 * by config_with, which wraps a list of vision members in a fixed outer object. Texts meant to
 * fail go through json_error, which checks that parsing fails with a Json error and hands that
 * error back so each test can compare its message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ipu_models/model_error.hpp"
#include "ipu_models/siglip_config.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_models {
namespace {

using test_support::TempFolder;

// A config.json whose vision_config holds the given members.
std::string config_with(const std::string& members) {
  // The caller supplies members without braces. text_config and model_type stay fixed, so each
  // test varies only what vision_config holds.
  return R"({"model_type": "siglip", "text_config": {"hidden_size": 7}, "vision_config": {)" + members + "}}";
}

// The six required vision members, in the order the parser reports them missing. Tests either
// append optional members after a leading comma or cut pieces out with substr.
const std::string kAllRequired = R"("hidden_size": 1152, "image_size": 384, "intermediate_size": 4304,)"
                                 R"( "num_attention_heads": 16, "num_hidden_layers": 27, "patch_size": 14)";

// A text that parses records a test failure, and the fallback return then only satisfies the
// return type.
ModelError json_error(const std::string& text) {
  try {
    SiglipConfigFile::parse(text);
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::Json) << e.debug();
    return e;
  }
  ADD_FAILURE() << "parsed: " << text;
  return ModelError::json("");
}

TEST(SiglipConfig, ReadsEveryFieldAndDefaultsTheOptionalOnes) {
  // layer_norm_eps and num_channels are absent here, so their defaults of 1e-6 and 3 show through.
  SiglipVisionConfig config = SiglipConfigFile::parse(config_with(kAllRequired)).vision_config;
  EXPECT_EQ(config.hidden_size, 1152u);
  EXPECT_EQ(config.image_size, 384u);
  EXPECT_EQ(config.intermediate_size, 4304u);
  EXPECT_EQ(config.num_attention_heads, 16u);
  EXPECT_EQ(config.num_hidden_layers, 27u);
  EXPECT_EQ(config.patch_size, 14u);
  EXPECT_EQ(config.layer_norm_eps, 1e-6f);
  EXPECT_EQ(config.num_channels, 3u);

  // Unknown members such as hidden_act and extra are skipped whatever their shape, even a nested
  // array holding an object with null.
  config = SiglipConfigFile::parse(config_with(kAllRequired +
                                               R"(, "layer_norm_eps": 1e-5, "num_channels": 1,)"
                                               R"( "hidden_act": "gelu", "extra": [1, {"a": null}])"))
               .vision_config;
  EXPECT_EQ(config.layer_norm_eps, 1e-5f);
  EXPECT_EQ(config.num_channels, 1u);
  // An integral epsilon is a number too.
  EXPECT_EQ(SiglipConfigFile::parse(config_with(kAllRequired + R"(, "layer_norm_eps": 0)"))
                .vision_config.layer_norm_eps,
            0.0f);
}

TEST(SiglipConfig, DerivesPatchGridAndSequenceLength) {
  SiglipVisionConfig config;
  config.image_size = 384;
  config.patch_size = 14;
  // 384 / 14 is 27 with 6 left over, and the sequence length is the grid squared: 27 * 27 = 729.
  EXPECT_EQ(config.patch_grid(), 27u);
  EXPECT_EQ(config.sequence_length(), 729u);
  config.image_size = 391;  // the remainder is ignored
  // 391 / 14 is still 27; integer division drops the leftover 13 pixels.
  EXPECT_EQ(config.patch_grid(), 27u);
  // A grid of 2^40 squares to 2^80, beyond a 64-bit size_t, so sequence_length throws instead of
  // wrapping.
  config.image_size = std::size_t{1} << 40;
  config.patch_size = 1;
  try {
    config.sequence_length();
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "invalid SigLIP model: sequence length overflow");
  }
}

TEST(SiglipConfig, ReportsTheFirstMissingFieldInItsOrder) {
  struct Case {
    std::string members;
    std::string missing;
  };
  // The expected name is the earliest missing member in kAllRequired's order. So the third case
  // reports image_size although four members are absent, and the fifth reports intermediate_size
  // before num_attention_heads.
  const Case cases[] = {
      {R"("hidden_size": 1, "image_size": 1, "intermediate_size": 1, "num_attention_heads": 1,)"
       R"( "num_hidden_layers": 1)",
       "patch_size"},
      {R"("image_size": 1, "intermediate_size": 1, "num_attention_heads": 1, "num_hidden_layers": 1)",
       "hidden_size"},
      {R"("hidden_size": 1, "patch_size": 1)", "image_size"},
      {R"("hidden_size": 1, "image_size": 1, "intermediate_size": 1, "patch_size": 1)",
       "num_attention_heads"},
      {R"("hidden_size": 1, "image_size": 1, "patch_size": 1, "num_hidden_layers": 1)", "intermediate_size"},
  };
  for (const Case& c : cases) {
    ModelError e = json_error(config_with(c.members));
    EXPECT_EQ(e.display(), "model metadata error: missing field \"" + c.missing + "\"") << c.members;
  }
  // A missing vision_config is caught at the top level; model_type is absent here too and is not
  // what gets reported.
  EXPECT_EQ(json_error(R"({"text_config": {}})").message(), "missing field \"vision_config\"");
}

TEST(SiglipConfig, RejectsDuplicateKeysAtEveryLevel) {
  // A repeated member is refused even when both copies hold the same value.
  EXPECT_EQ(json_error(config_with(kAllRequired + R"(, "hidden_size": 1152)")).message(),
            "duplicate key \"hidden_size\" in object \"vision_config\"");
  // At the top level the message says "the top-level object"; nested objects are named by their
  // dotted path from the root.
  EXPECT_EQ(json_error(R"({"vision_config": {}, "vision_config": {}})").message(),
            "duplicate key \"vision_config\" in the top-level object");
  // Unknown keys given twice are duplicates too.
  EXPECT_EQ(json_error(config_with(kAllRequired + R"(, "x": {"y": 1, "y": 2})")).message(),
            "duplicate key \"y\" in object \"vision_config.x\"");
}

TEST(SiglipConfig, RejectsValuesOfTheWrongType) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Refused values: an integral float, a negative integer, a string, null, and
  // 18446744073709551616, one past the largest 64-bit unsigned value, which the message shows read
  // as floating point. The first and fourth cases cut kAllRequired so the bad member replaces the
  // good one instead of duplicating it.
  const Case cases[] = {
      {config_with(R"("hidden_size": 1152.0, )" + kAllRequired.substr(kAllRequired.find("\"image"))),
       "invalid type for \"hidden_size\": floating point 1152, expected a non-negative integer"},
      {config_with(kAllRequired + R"(, "num_channels": -3)"),
       "invalid type for \"num_channels\": integer -3, expected a non-negative integer"},
      {config_with(kAllRequired + R"(, "layer_norm_eps": "1e-6")"),
       "invalid type for \"layer_norm_eps\": string \"1e-6\", expected a number"},
      {config_with(R"("patch_size": null, )" + kAllRequired.substr(0, kAllRequired.find(", \"patch"))),
       "invalid type for \"patch_size\": null, expected a non-negative integer"},
      {config_with(kAllRequired + R"(, "num_channels": 18446744073709551616)"),
       "invalid type for \"num_channels\": floating point 1.8446744073709552e+19, expected a non-negative "
       "integer"},
      {R"({"vision_config": [1, 2]})",
       "invalid type for \"vision_config\": array, expected struct SiglipVisionConfig"},
      {R"([{"vision_config": {}}])", "invalid type: array, expected struct SiglipConfigFile"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_error(c.text).message(), c.message) << c.text;
}

TEST(SiglipConfig, AcceptsExactlyOneJsonValue) {
  // Whitespace after the single JSON value is accepted.
  EXPECT_NO_THROW(SiglipConfigFile::parse(config_with(kAllRequired) + " \n\t "));
  // These texts fail: a second value, trailing garbage, empty text, a truncated object, and an
  // object without its opening brace. Each message carries a "line" position.
  for (const std::string& text :
       {config_with(kAllRequired) + " {}", config_with(kAllRequired) + "x", std::string(""),
        std::string("{\"vision_config\": "), config_with(kAllRequired).substr(1)}) {
    ModelError e = json_error(text);
    EXPECT_NE(e.message().find("line"), std::string::npos) << e.message();
  }
}

TEST(SiglipConfig, SaturatesAnEpsilonBeyondTheFloatRange) {
  // 1e300 is past the largest float, so narrowing yields infinity rather than an error.
  float eps = SiglipConfigFile::parse(config_with(kAllRequired + R"(, "layer_norm_eps": 1e300)"))
                  .vision_config.layer_norm_eps;
  EXPECT_TRUE(std::isinf(eps));
}

TEST(SiglipConfig, ReadsAFileAndReportsAMissingOneAsIo) {
  TempFolder folder;
  // write_model_folder writes config.json from the tiny config, so reading it back must give an
  // equal config.
  SiglipVisionConfig tiny = testing::tiny_config();
  testing::write_model_folder(folder.path(), tiny);
  EXPECT_EQ(SiglipConfigFile::read(folder / "config.json").vision_config, tiny);
  try {
    SiglipConfigFile::read(folder / "absent.json");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::Io);
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_NE(e.display().find("I/O error: cannot open "), std::string::npos);
    EXPECT_NE(e.display().find("absent.json"), std::string::npos);
  }
  // A directory path opens but cannot be read as a file, reported with EISDIR instead of ENOENT.
  try {
    SiglipConfigFile::read(folder.path());
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::Io);
    EXPECT_EQ(e.os_error(), EISDIR);
  }
}

}  // namespace
}  // namespace ipu_models

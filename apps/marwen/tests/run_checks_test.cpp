// The up-front checks: each bad model, setting or output path stops the run
// before any planning with a message naming its cause.
#include "marwen/run_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "marwen/encoder_configuration.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

namespace mt = ipu_models::testing;
using test::env;
using test::stop_text;
using testing::HasSubstr;

// The tiny model with its configuration changed through its config.json
// text and its tensors changed by `edit`.
ipu_models::SiglipWeights tiny_weights(
    const std::function<void(std::string&)>& edit_config,
    const std::function<void(std::vector<mt::StoredTensor>&)>& edit_tensors) {
  // The configuration is edited as JSON text, so the checks see values as a config.json would hold
  // them, including 1e300, which the check reports as inf.
  std::string text = mt::config_json(mt::tiny_config());
  edit_config(text);
  const auto config = ipu_models::SiglipConfigFile::parse(text).vision_config;
  // The tensors are generated from the edited configuration, so their shapes agree with it and
  // only edit_tensors can make them differ.
  auto tensors = mt::siglip_model_tensors(config);
  edit_tensors(tensors);
  // Rebuilt from encoded safetensors bytes, so the tensor checks read dtypes and shapes through
  // the archive code.
  return ipu_models::SiglipWeights(config,
                                   ipu_models::TensorArchive::from_bytes(mt::encode_safetensors(tensors)));
}

// Replaces the first `from` in `text` (which must hold it).
void replace(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // An ASSERT in a void helper returns from the helper only: the test records the failure with the
  // missing text, and the text is left unedited.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(ModelCheck, NamesTheFieldOrTensorAndWhatWasExpected) {
  const auto keep_config = [](std::string&) {};
  const auto keep_tensors = [](std::vector<mt::StoredTensor>&) {};
  // Builds an edit that swaps the tiny config's epsilon 1e-06 for `value`.
  const auto eps = [](std::string value) {
    return [value](std::string& text) {
      replace(text, "\"layer_norm_eps\": 1e-06", "\"layer_norm_eps\": " + value);
    };
  };
  // Cases with a stop are matched as substrings, so the shorter ones check only the field and its
  // value; the range 4.66e-10 to 0.000976562 (2^-10) shown for -1 is the one 0.01 exceeds and
  // 1e-12 falls below.
  const struct {
    const char* name;
    std::function<void(std::string&)> config;
    std::function<void(std::vector<mt::StoredTensor>&)> tensors;
    const char* message;  // empty: accepted
  } cases[] = {
      {"the tiny model", keep_config, keep_tensors, ""},
      {"intermediate 0",
       [](std::string& t) { replace(t, "\"intermediate_size\": 256", "\"intermediate_size\": 0"); },
       keep_tensors, "model/config.json: vision_config.intermediate_size is 0; expected a positive size"},
      {"negative epsilon", eps("-1"), keep_tensors,
       "model/config.json: vision_config.layer_norm_eps is -1; expected a positive number from 4.66e-10 to "
       "0.000976562"},
      {"epsilon beyond the float range", eps("1e300"), keep_tensors,
       "vision_config.layer_norm_eps is inf; expected a positive number"},
      {"epsilon too large for the codelets", eps("0.01"), keep_tensors,
       "vision_config.layer_norm_eps is 0.01;"},
      {"epsilon too small for the codelets", eps("1e-12"), keep_tensors,
       "vision_config.layer_norm_eps is 1e-12;"},
      {"a weight stored as I32", keep_config,
       [](std::vector<mt::StoredTensor>& tensors) {
         // Only the dtype label changes, and the stop names the declared dtype I32.
         for (auto& t : tensors)
           if (t.name == "vision_model.encoder.layers.1.mlp.fc2.weight") t.dtype = "I32";
       },
       "model/model.safetensors: tensor vision_model.encoder.layers.1.mlp.fc2.weight is stored as I32; "
       "expected "
       "F32"},
  };
  for (const auto& c : cases) {
    const auto weights = tiny_weights(c.config, c.tensors);
    // "model" is the folder name the messages put in front of config.json and model.safetensors.
    const std::string stop = stop_text([&] { check_model_for_run(weights, "model"); });
    // stop_text gives "<no stop>" when the check returns normally, which is how an empty message
    // counts as accepted.
    if (std::string(c.message).empty()) {
      EXPECT_EQ(stop, "<no stop>") << c.name;
    } else {
      EXPECT_THAT(stop, HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(BlockShapeCheck, RefusesWidthsNoGemmTakesNamingTheVariable) {
  const struct {
    test::Variables variables;
    const char* message;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{{"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "128"}, {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "48"}}, ""},
      {{{"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "17"}},
       "IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS is 17; expected 0 (the planner chooses), 32, 64 or 128 output "
       "block "
       "columns"},
      {{{"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "256"}},
       "IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS is 256;"},
      {{{"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "7"}},
       "IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS is 7; expected 0 (the planner chooses) or a multiple of 16 that "
       "divides "
       "the hidden size 1152"},
      {{{"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "80"}},
       "IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS is 80; expected 0 (the planner chooses) or a multiple of 16 "
       "that "
       "divides the hidden size 1152"},
      // Native FP8 GEMMs take inner blocks of 32 columns at a time.
      {{{"IPU_SIGLIP_MLP_UP_PRECISION", "f143-native"},
        {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "0"},
        {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "48"}},
       "IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS is 48; expected 0 (the planner chooses) or a multiple of 32"},
      {{{"IPU_SIGLIP_MLP_UP_PRECISION", "f143-native"},
        {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "0"},
        {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "48"}},
       ""},
  };
  // With MLP_UP set to native FP8, 48 inner columns are refused for that GEMM (not a multiple of
  // 32) but still accepted for QKV, so the 32-column rule applies to the native FP8 GEMM alone.
  for (const auto& c : cases) {
    // so400m's hidden size 1152 is the one the inner-block messages name; 80 is a multiple of 16
    // but 1152 / 80 is not whole, while 7 fails both rules.
    const std::string stop = stop_text([&] { read_encoder_configuration(env(c.variables), test::so400m()); });
    if (std::string(c.message).empty()) {
      EXPECT_EQ(stop, "<no stop>") << testing::PrintToString(c.variables);
    } else {
      EXPECT_THAT(stop, HasSubstr(c.message)) << testing::PrintToString(c.variables);
    }
  }
}

// Each process gets its own folder, named with its pid, so concurrent test runs don't share or
// delete each other's files.
class OutputFolderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("marwen-output-folders-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "read-only");
  }
  void TearDown() override {
    // Gives the owner full rights back on the folder the test made read-only, then deletes the
    // whole tree.
    std::filesystem::permissions(folder / "read-only", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
};

TEST_F(OutputFolderCheck, EveryOutputVariableNamesItsPathAndFolder) {
  // The folder "missing" is never created, so only its parent exists.
  const std::string missing = (folder / "missing" / "out.bin").string();
  // Each output variable goes through the same three cases: a file in an existing folder, a file
  // in a folder that does not exist, and a path that is itself a folder.
  for (const char* name : {"IPU_SIGLIP_PACKAGE_OUTPUT", "IPU_SIGLIP_INPUT_OUTPUT",
                           "IPU_SIGLIP_LOGICAL_OUTPUT", "IPU_MEMORY_PROFILE_OUTPUT", "IPU_PROFILE_OUTPUT"}) {
    EXPECT_EQ(stop_text([&] {
                check_output_folders(env({{name, (folder / "out.bin").string()}}));
              }),
              "<no stop>");
    EXPECT_EQ(stop_text([&] {
                check_output_folders(env({{name, missing}}));
              }),
              std::string(name) + " names " + missing + ", whose folder " + (folder / "missing").string() +
                  " does not exist; create it or choose another path");
    EXPECT_EQ(stop_text([&] {
                check_output_folders(env({{name, folder.string()}}));
              }),
              std::string(name) + " names the folder " + folder.string() + "; expected a file path");
  }
  // A bare file name is written in the working folder.
  EXPECT_EQ(stop_text([] {
              check_output_folders(env({{"IPU_PROFILE_OUTPUT", "cycles.json"}}));
            }),
            "<no stop>");
  // Keeps read and traverse rights but drops write, so a file can't be created inside the folder.
  std::filesystem::permissions(folder / "read-only",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access((folder / "read-only").c_str(), W_OK) != 0) {  // not when run with root's rights
    EXPECT_THAT(stop_text([&] {
                  check_output_folders(env({{"IPU_PROFILE_OUTPUT", (folder / "read-only" / "c").string()}}));
                }),
                HasSubstr("cannot be written"));
  }
}

// The defaults come from RunStart and are checked only for unset variables; the model is checked
// first, so the reference's default is reported only once IPU_SIGLIP_MODEL is set.
TEST(DefaultInputs, AnUnsetVariableWithAMissingDefaultSaysSo) {
  RunStart start;
  start.model = "/nonexistent/siglip-so400m-patch14-384";
  start.reference = "/nonexistent/reference-b1.safetensors";
  EXPECT_EQ(
      stop_text([&] { check_default_inputs(env(), start); }),
      "IPU_SIGLIP_MODEL is not set and its default model folder /nonexistent/siglip-so400m-patch14-384 does "
      "not exist; set IPU_SIGLIP_MODEL to a folder with config.json and model.safetensors");
  EXPECT_EQ(
      stop_text([&] {
        check_default_inputs(env({{"IPU_SIGLIP_MODEL", "/nonexistent/m"}}), start);
      }),
      "IPU_SIGLIP_REFERENCE is not set and its default reference file /nonexistent/reference-b1.safetensors "
      "does not exist; set IPU_SIGLIP_REFERENCE to a reference activations file (.safetensors)");
  // Paths the caller gave are left to the readers, which name them.
  EXPECT_EQ(stop_text([&] {
              check_default_inputs(env({{"IPU_SIGLIP_MODEL", "/a"}, {"IPU_SIGLIP_REFERENCE", "/b"}}), start);
            }),
            "<no stop>");
}

}  // namespace
}  // namespace marwen

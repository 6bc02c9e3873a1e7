// The end-to-end harness: `marwen` run as a user runs it, a child process
// configured only by its environment, on a small model written by
// siglip-test-model (model folder, reference activations and the raw MAP
// input), with the stand-in SDK and the emulated card. One row per road and
// what it must end with: a stop (status 101 and the message on standard
// error) or a completion (status 0, the result lines named by their first
// word, the files it must leave). A road whose stage is not built into this
// marwen yet is expected to stop naming that stage; linking the stage flips
// its row to a completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "emulated_card/stand_in_files.hpp"

namespace marwen::e2e {
namespace {

namespace fs = std::filesystem;

// The profiled road packages its graph with cycle sampling and says so; what
// the device run then ends with is the unprofiled full road's business.
const std::string kProfiledPackaged = "enabled SigLIP profiling";

// Status 101 with "fatal: " and this text on standard error.
struct Stops {
  std::string message;
};
// Status 0; at least one result line per word; each file left non-empty.
struct Completes {
  std::vector<std::string> result_words;
  std::vector<std::string> files;
};

// Gets past packaging: the log event on standard output, and no stage missing
// from this marwen on the way there; any ending after it.
struct PassesPackaging {
  std::string event;
};

struct Road {
  std::string name;
  // Added to the common environment; "$F" in a value is the run's folder.
  std::map<std::string, std::string> variables;
  std::variant<Stops, Completes, PassesPackaging> expected;
};

class RoadHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("marwen-e2e-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto made =
        run_child(MARWEN_TEST_MODEL_TOOL,
                  {(folder / "model").string(), "--reference", (folder / "reference.safetensors").string(),
                   "--map-input", (folder / "map-input.bin").string()},
                  {}, folder);
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    emulated_card::write_configuration_image(folder / "config.img", {});
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(folder);
  }

  std::string expand(std::string value) const {
    for (auto at = value.find("$F"); at != std::string::npos; at = value.find("$F"))
      value.replace(at, 2, folder.string());
    return value;
  }

  // Only these variables: the model, the reference, the SDK, the emulated
  // card, the temporary folder of the codelet build, and the road's own.
  ChildResult run_road(const Road& road) const {
    std::map<std::string, std::string> variables = {
        {"IPU_SIGLIP_MODEL", (folder / "model").string()},
        {"IPU_SIGLIP_REFERENCE", (folder / "reference.safetensors").string()},
        {"POPLAR_SDK_ENABLED", MARWEN_STAND_IN_SDK},
        {"IPU_CONFIG", (folder / "config.img").string()},
        {"IPU_DEVICE_BACKEND", "emulated"},
        {"TMPDIR", folder.string()},
        {"NO_COLOR", "1"},
    };
    for (const auto& [name, value] : road.variables) variables[name] = expand(value);
    return run_child(MARWEN_EXECUTABLE, {}, variables, folder);
  }

  void check(const Road& road) const {
    SCOPED_TRACE("road: " + road.name);
    const auto result = run_road(road);
    const std::string streams =
        "\n--- stdout ---\n" + result.standard_output + "\n--- stderr ---\n" + result.standard_error;
    if (const auto* stop = std::get_if<Stops>(&road.expected)) {
      EXPECT_EQ(result.exit_status, 101) << streams;
      EXPECT_NE(result.standard_error.find("fatal: "), std::string::npos) << streams;
      EXPECT_NE(result.standard_error.find(stop->message), std::string::npos)
          << "expected the stop \"" << stop->message << "\"" << streams;
      return;
    }
    if (const auto* packaged = std::get_if<PassesPackaging>(&road.expected)) {
      EXPECT_NE(result.standard_output.find(packaged->event), std::string::npos) << streams;
      EXPECT_EQ(result.standard_error.find("is not built into this marwen"), std::string::npos) << streams;
      return;
    }
    const auto& done = std::get<Completes>(road.expected);
    EXPECT_EQ(result.exit_status, 0) << streams;
    EXPECT_EQ(result.standard_error.find("fatal: "), std::string::npos) << streams;
    for (const auto& word : done.result_words)
      EXPECT_FALSE(result.lines_starting(word).empty()) << "no result line " << word << streams;
    for (const auto& file : done.files) {
      const fs::path path = expand(file);
      EXPECT_TRUE(fs::exists(path) && fs::file_size(path) > 0) << path << " not written" << streams;
    }
  }

  fs::path folder;
};

const std::map<std::string, std::string> kMapOnly = {{"IPU_SIGLIP_MAP_ONLY", "1"},
                                                     {"IPU_SIGLIP_MAP_INPUT", "$F/map-input.bin"}};

std::map<std::string, std::string> map_only_with(std::map<std::string, std::string> more) {
  more.insert(kMapOnly.begin(), kMapOnly.end());
  return more;
}

TEST_F(RoadHarness, FullRoadsEndAsTheirRowsSay) {
  const Road roads[] = {
      {"plan-only", {{"IPU_SIGLIP_PLAN_ONLY", "1"}}, Completes{}},
      {"build-only",
       {{"IPU_SIGLIP_BUILD_ONLY", "1"}, {"IPU_SIGLIP_INPUT_OUTPUT", "$F/full.input"}},
       Completes{{}, {"$F/full.input"}}},
      // The emulated card executes the tiles' programs and the verification
      // accepts the outputs against the reference.
      {"full", {}, Completes{{"siglip_verification"}, {}}},
      // Every layer, post-LayerNorm and pooling head, static templates on
      // (the default): the main job's road.
      {"whole tower",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", "1"}},
       Completes{{"siglip_verification"}, {}}},
      {"whole tower without static templates",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", "1"}, {"IPU_SIGLIP_ENABLE_TEMPLATES", "0"}},
       Completes{{"siglip_verification"}, {}}},
      // FP16 weights throughout: no FP8 expansion before the projections.
      {"whole tower with FP16 weights without static templates",
       {{"IPU_SIGLIP_LAYER_COUNT", "3"},
        {"IPU_SIGLIP_FULL_MODEL", "1"},
        {"IPU_SIGLIP_ENABLE_TEMPLATES", "0"},
        {"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}},
       Completes{{"siglip_verification"}, {}}},
      {"full with both profiles",
       {{"IPU_PROFILE_OUTPUT", "$F/cycles.json"}, {"IPU_MEMORY_PROFILE_OUTPUT", "$F/unused.memory"}},
       PassesPackaging{kProfiledPackaged}},
      {"full with the memory profile",
       {{"IPU_MEMORY_PROFILE_OUTPUT", "$F/full.memory"}},
       Completes{{"siglip_verification"}, {"$F/full.memory"}}},
  };
  for (const auto& road : roads) check(road);
}

// A second shape: three heads over a wider hidden size (three layers),
// written next to the default model; both weight storages without static
// templates.
TEST_F(RoadHarness, WiderModelRunsInBothWeightStorages) {
  const auto made = run_child(MARWEN_TEST_MODEL_TOOL,
                              {(folder / "wide-model").string(), "--hidden", "192", "--heads", "3",
                               "--intermediate", "384", "--reference",
                               (folder / "wide-reference.safetensors").string()},
                              {}, folder);
  ASSERT_EQ(made.exit_status, 0) << made.standard_error;
  const std::map<std::string, std::string> wide = {{"IPU_SIGLIP_MODEL", "$F/wide-model"},
                                                   {"IPU_SIGLIP_REFERENCE", "$F/wide-reference.safetensors"},
                                                   {"IPU_SIGLIP_LAYER_COUNT", "3"},
                                                   {"IPU_SIGLIP_FULL_MODEL", "1"},
                                                   {"IPU_SIGLIP_ENABLE_TEMPLATES", "0"}};
  for (const std::string storage : {"f143", "f16"}) {
    auto variables = wide;
    variables["IPU_SIGLIP_WEIGHT_STORAGE"] = storage;
    check({"wider model with " + storage + " weights", variables, Completes{{"siglip_verification"}, {}}});
  }
}

// A package written by a build-only run, then run from the file.
TEST_F(RoadHarness, StoredPackageIsReused) {
  check({"build-only writing the package",
         {{"IPU_SIGLIP_BUILD_ONLY", "1"}, {"IPU_SIGLIP_PACKAGE_OUTPUT", "$F/stored.pkg"}},
         Completes{{}, {"$F/stored.pkg"}}});
  check({"stored package", {{"IPU_SIGLIP_LOAD_PACKAGE", "$F/stored.pkg"}}, Completes{{"siglip_verification"}, {}}});
}

TEST_F(RoadHarness, MapOnlyRoadsEndAsTheirRowsSay) {
  const Road roads[] = {
      {"MAP-only", map_only_with({}), Completes{{"siglip_map_verification"}, {}}},
      {"MAP-only three invocations", map_only_with({{"IPU_SIGLIP_INVOCATIONS", "3"}}),
       Completes{{"siglip_map_verification"}, {}}},
      {"MAP-only post-norm-only", map_only_with({{"IPU_SIGLIP_POST_NORM_ONLY", "1"}}),
       Completes{{"siglip_map_verification"}, {}}},
      {"MAP-only build-only with files and memory profile",
       map_only_with({{"IPU_SIGLIP_BUILD_ONLY", "1"},
                      {"IPU_SIGLIP_PACKAGE_OUTPUT", "$F/map.pkg"},
                      {"IPU_SIGLIP_INPUT_OUTPUT", "$F/map.input"},
                      {"IPU_MEMORY_PROFILE_OUTPUT", "$F/map.memory"}}),
       Completes{{}, {"$F/map.pkg", "$F/map.input", "$F/map.memory"}}},
  };
  for (const auto& road : roads) check(road);
}

// Stops the MAP-only road makes on its own, before any stage outside it, and
// a placement dump that changes nothing else.
TEST_F(RoadHarness, MapOnlyRoadStopsOnBadInputs) {
  { std::ofstream(folder / "short.bin", std::ios::binary) << std::string(16 * 128 * 2 - 1, '\0'); }
  const Road roads[] = {
      {"MAP-only batch beyond 16 bits", map_only_with({{"IPU_SIGLIP_BATCH_SIZE", "65536"}}),
       Stops{"SigLIP batch size exceeds u16"}},
      {"MAP-only rows beyond 16 bits", map_only_with({{"IPU_SIGLIP_BATCH_SIZE", "4096"}}),
       Stops{"SigLIP flattened row count exceeds u16"}},
      {"MAP-only input file one byte short",
       {{"IPU_SIGLIP_MAP_ONLY", "1"}, {"IPU_SIGLIP_MAP_INPUT", "$F/short.bin"}},
       Stops{"MAP input " + (folder / "short.bin").string() +
             " holds 4095 bytes but 16 rows x 128 columns of FP16 take 4096 bytes"}},
      // The default input belongs to the 27-layer model; this one has 3.
      {"MAP-only default input of a smaller model",
       {{"IPU_SIGLIP_MAP_ONLY", "1"}},
       Stops{"encoder_layer_26"}},
      {"MAP-only placement dump", map_only_with({{"IPU_SIGLIP_DUMP_MAP_ATTENTION", "1"}}),
       Completes{{"siglip_map_verification"}, {}}},
  };
  for (const auto& road : roads) check(road);
}

}  // namespace
}  // namespace marwen::e2e

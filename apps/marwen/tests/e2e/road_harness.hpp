// The end-to-end harness's fixture: `marwen` run as a user runs it, a child
// process configured only by its environment, on a small model written by
// siglip-test-model (model folder, reference activations and the raw MAP
// input), with the stand-in SDK and the emulated card. One row per road and
// what it must end with: a stop (status 101 and the message on standard
// error) or a completion (status 0, the result lines named by their first
// word, the log events it must print, the files it must leave). A road whose
// stage is not built into this marwen yet is expected to stop naming that
// stage; linking the stage flips its row to a completion.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "emulated_card/stand_in_files.hpp"

namespace marwen::e2e {

namespace fs = std::filesystem;

// Status 101 with "fatal: " and this text on standard error.
struct Stops {
  std::string message;
};
// Status 0; at least one result line per word; each file left non-empty;
// each event text found on standard output.
struct Completes {
  std::vector<std::string> result_words;
  std::vector<std::string> files;
  std::vector<std::string> events = {};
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

  // Runs the road and checks its ending; returns what the run printed.
  ChildResult check(const Road& road) const {
    SCOPED_TRACE("road: " + road.name);
    auto result = run_road(road);
    const std::string streams =
        "\n--- stdout ---\n" + result.standard_output + "\n--- stderr ---\n" + result.standard_error;
    if (const auto* stop = std::get_if<Stops>(&road.expected)) {
      EXPECT_EQ(result.exit_status, 101) << streams;
      EXPECT_NE(result.standard_error.find("fatal: "), std::string::npos) << streams;
      EXPECT_NE(result.standard_error.find(stop->message), std::string::npos)
          << "expected the stop \"" << stop->message << "\"" << streams;
      return result;
    }
    if (const auto* packaged = std::get_if<PassesPackaging>(&road.expected)) {
      EXPECT_NE(result.standard_output.find(packaged->event), std::string::npos) << streams;
      EXPECT_EQ(result.standard_error.find("is not built into this marwen"), std::string::npos) << streams;
      return result;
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
    for (const auto& event : done.events)
      EXPECT_NE(result.standard_output.find(event), std::string::npos)
          << "no event \"" << event << "\"" << streams;
    return result;
  }

  fs::path folder;
};

}  // namespace marwen::e2e

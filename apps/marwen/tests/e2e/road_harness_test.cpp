// The end-to-end harness's rows (the fixture is in road_harness.hpp): every
// road of the executable on the small model and what it must end with.
#include "road_harness.hpp"

namespace marwen::e2e {
namespace {

// The profiled road packages its graph with cycle sampling and says so; what
// the device run then ends with is the unprofiled full road's business.
const std::string kProfiledPackaged = "enabled SigLIP profiling";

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
      // The whole tower with static templates: template_roads_test.cpp.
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

// The boundary diagnostics read the post-LayerNorm back after the pooling
// head: it must still hold the post-LayerNorm values then, so its error is
// as small as the post-norm-only road's, not that of reused memory.
TEST_F(RoadHarness, BoundaryDiagnosticsReadThePostLayerNormBack) {
  const Road road{"whole tower with boundary diagnostics",
                  {{"IPU_SIGLIP_LAYER_COUNT", "3"},
                   {"IPU_SIGLIP_FULL_MODEL", "1"},
                   {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", "1"},
                   {"IPU_LOG_FORMAT", "json"}},
                  Completes{{"siglip_verification"}, {}}};
  const auto result = run_road(road);
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string key = "post_layernorm=";
  const auto at = result.standard_output.find(key);
  ASSERT_NE(at, std::string::npos) << result.standard_output;
  const float error = std::stof(result.standard_output.substr(at + key.size(), 16));
  EXPECT_LT(error, 0.25F) << result.standard_output.substr(at, 64);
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

// A new user's mistakes: each stops before planning, and with INFO filtered
// out the stop itself names the variable and what it must be.
TEST_F(RoadHarness, SettingMistakesStopNamingTheirCause) {
  const auto warn = [](std::map<std::string, std::string> more) {
    more["SPDLOG_LEVEL"] = "warn";
    return more;
  };
  const Road roads[] = {
      {"output block width", warn({{"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "17"}}),
       Stops{"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS is 17; expected 0 (the planner chooses), 32, 64 or 128"}},
      {"inner block width", warn({{"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "7"}}),
       Stops{"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS is 7; expected 0 (the planner chooses) or a multiple of "
             "16"}},
      {"precision name", warn({{"IPU_SIGLIP_QKV_PRECISION", "garbage"}}),
       Stops{"unsupported precision \"garbage\" in IPU_SIGLIP_QKV_PRECISION; expected f16, f143-expanded or "
             "f143-native"}},
      {"region order", warn({{"IPU_SIGLIP_RESIDENT_ORDER", "garbage"}}),
       Stops{"invalid IPU21 SRAM region garbage in IPU_SIGLIP_RESIDENT_ORDER; expected"}},
      {"cycle profile folder", warn({{"IPU_PROFILE_OUTPUT", "$F/missing/cycles.json"}}),
       Stops{"IPU_PROFILE_OUTPUT names " + (folder / "missing/cycles.json").string() + ", whose folder " +
             (folder / "missing").string() + " does not exist"}},
  };
  for (const auto& road : roads) check(road);
}

}  // namespace
}  // namespace marwen::e2e

// End-to-end roads that form a static template and run it: the three-layer
// small model's layers 1 and 2 share one template, and every road of the
// whole tower must both form it (the run program's region event, the
// packager's program event) and be accepted by the verification, which only
// a correct run of the template's code can pass. Then the faults table: with
// a fault injected into the reference, the same correct run must stop. The
// full-size road is opt-in (MARWEN_E2E_SO400M=1; minutes and several GB).
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdlib>
#include <cstring>

#include "road_harness.hpp"
#include "schema/profile.capnp.h"

namespace marwen::e2e {
namespace {

// The events of a run that formed a static template and packaged it. Which
// layers share it depends on the road (with batch 2 or post-norm-only the
// first layer joins them); the main job's is named exactly.
const std::vector<std::string> kTemplateFormedAndPackaged = {
    "SigLIP static template region name=siglip_encoder_layer_",
    "largest generated tile program uses static templates"};
const std::string kMainJobTemplate =
    "SigLIP static template region name=siglip_encoder_layer_1 layers=1..2 instances=2";

// The whole tower (every layer, post-LayerNorm, pooling head) with static
// templates on (the default), plus the road's own variables.
std::map<std::string, std::string> whole_tower_with(std::map<std::string, std::string> more) {
  more.insert({{"IPU_SIGLIP_LAYER_COUNT", "3"}, {"IPU_SIGLIP_FULL_MODEL", "1"}});
  return more;
}

Road template_road(std::string name, std::map<std::string, std::string> variables,
                   std::vector<std::string> files = {}, std::vector<std::string> more_events = {}) {
  std::vector<std::string> events = kTemplateFormedAndPackaged;
  events.insert(events.end(), more_events.begin(), more_events.end());
  return {std::move(name), whole_tower_with(std::move(variables)),
          Completes{{"siglip_verification"}, std::move(files), std::move(events)}};
}

TEST_F(RoadHarness, WholeTowerFormsAndRunsItsStaticTemplate) {
  const Road roads[] = {
      template_road("FP8 weights (the main job)", {{"IPU_SIGLIP_WEIGHT_STORAGE", "f143"}}, {},
                    {kMainJobTemplate}),
      template_road("FP16 weights", {{"IPU_SIGLIP_WEIGHT_STORAGE", "f16"}}, {}, {kMainJobTemplate}),
      template_road("batch 2", {{"IPU_SIGLIP_BATCH_SIZE", "2"}}),
      template_road("two invocations", {{"IPU_SIGLIP_INVOCATIONS", "2"}}),
      template_road("post-norm-only", {{"IPU_SIGLIP_POST_NORM_ONLY", "1"}}),
  };
  for (const auto& road : roads) check(road);
}

// The cycle profile file's samples, tile by tile: each tile's counter words
// (start, end of each step in step order) must be nonzero and never go back.
void expect_measured_samples(const fs::path& path) {
  const std::string bytes = read_text(path);
  ASSERT_EQ(bytes.size() % sizeof(capnp::word), 0u) << path;
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader message(words);
  const auto profile = message.getRoot<ipu_package::schema::Profile>();
  std::size_t sampled_tiles = 0;
  for (const auto tile : profile.getTiles()) {
    std::uint32_t last = 0;
    for (const auto sample : tile.getSamples()) {
      for (const std::uint32_t word : {sample.getStart(), sample.getEnd()}) {
        EXPECT_NE(word, 0u) << "tile " << tile.getTile() << " step " << sample.getStep().getName().cStr();
        EXPECT_GE(word, last) << "tile " << tile.getTile() << " step " << sample.getStep().getName().cStr();
        last = word;
      }
    }
    if (tile.getSamples().size() > 0) ++sampled_tiles;
    if (::testing::Test::HasFailure()) return;  // one tile's report is enough
  }
  EXPECT_GT(sampled_tiles, 0u) << "the cycle profile holds no sample";
}

TEST_F(RoadHarness, ProfiledWholeTowerHoldsMeasuredCycles) {
  check(template_road("profiled", {{"IPU_PROFILE_OUTPUT", "$F/cycles.profile"}}, {"$F/cycles.profile"}));
  if (fs::exists(folder / "cycles.profile")) expect_measured_samples(folder / "cycles.profile");
}

// Each fault of the test-model tool, injected into a reference of the same
// model: the main job's run (correct) must stop at its verification.
TEST_F(RoadHarness, InjectedFaultsStopTheVerification) {
  const std::string faults[] = {"shuffled-mlp-weight", "negated-query",          "zeroed-position-embedding",
                                "negated-probe",       "zeroed-layer-norm-bias", "skipped-bias-add",
                                "relu-for-gelu",       "unscaled-softmax"};
  for (const std::string& fault : faults) {
    const fs::path reference = folder / ("reference-" + fault + ".safetensors");
    const auto made = run_child(MARWEN_TEST_MODEL_TOOL,
                                {(folder / "model").string(), "--use-existing-model", "--reference",
                                 reference.string(), "--inject-fault", fault},
                                {}, folder);
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    check({"fault " + fault, whole_tower_with({{"IPU_SIGLIP_REFERENCE", reference.string()}}),
           Stops{"output cosine"}});
  }
}

// The full-size model (27 layers, 729 rows, FP8 weights) through the whole
// road; opt-in: MARWEN_E2E_SO400M=1 (run it alone: it takes minutes and
// several GB of memory).
TEST_F(RoadHarness, So400mRoadVerifiesWhenAskedFor) {
  const char* wanted = std::getenv("MARWEN_E2E_SO400M");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "set MARWEN_E2E_SO400M=1 to run";
  const auto made = run_child(MARWEN_TEST_MODEL_TOOL,
                              {(folder / "so400m").string(), "--so400m", "--reference",
                               (folder / "so400m-reference.safetensors").string()},
                              {}, folder);
  ASSERT_EQ(made.exit_status, 0) << made.standard_error;
  check({"so400m whole tower",
         {{"IPU_SIGLIP_MODEL", "$F/so400m"},
          {"IPU_SIGLIP_REFERENCE", "$F/so400m-reference.safetensors"},
          {"IPU_SIGLIP_LAYER_COUNT", "27"},
          {"IPU_SIGLIP_FULL_MODEL", "1"}},
         Completes{{"siglip_verification"}, {}, {"SigLIP static template region"}}});
}

}  // namespace
}  // namespace marwen::e2e

/*
 * Tests compile_objects, fixed_codelet_builds and codelet_work_folder with no real toolchain.
 * Recorder's factory gives compile_objects a builder that logs each CodeletBuild and writes the
 * build's label into a new numbered file as its object, so the returned object bytes read back as
 * labels. The tests check that builds run in one order (fixed head, GEMM, expand, quantize, fixed
 * middle, attention fixed, per-variant attention, worker support) while results return in another.
 * They also check how environment variables choose the SDK root, the work folder and the
 * stochastic-rounding definitions, and at which build each kind of error stops the sequence.
 */
#include "marwen/codelet_build.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "codelet_test_support.hpp"
#include "ipu_elf/elf_error.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_compiler::attention::FlashAttentionPlan;
using ipu_runtime::siglip::AttentionKernelVariant;

// Sets only the three fields that the attention recipes turn into definitions; all other plan
// fields keep their defaults.
FlashAttentionPlan plan(std::uint16_t h, std::uint16_t p, std::uint16_t k) {
  FlashAttentionPlan result;
  result.head_dimension = h;
  result.padded_head_dimension = p;
  result.key_block_columns = k;
  return result;
}

// A builder that records every build and writes its label as the "object".
struct Recorder {
  // scratch_folder appends a counter, so each Recorder writes into its own folder and recorders
  // within one test never overwrite each other's objects.
  std::filesystem::path folder = test::scratch_folder("recorder");
  std::vector<CodeletBuild> builds;
  // Both stay empty until compile_objects calls the factory, which lets a test prove that an early
  // stop happened before any builder was made.
  std::optional<std::filesystem::path> sdk_root, work_folder;
  std::string fail_label;  // this build throws a tool error

  // Both lambdas capture this, so the Recorder must outlive the compile_objects call. Each build
  // is recorded before the failure check, so a failing build still appears last in labels().
  CodeletBuilderFactory factory() {
    return [this](const std::filesystem::path& sdk, const std::filesystem::path& work) -> CodeletBuilder {
      sdk_root = sdk;
      work_folder = work;
      return [this](const CodeletBuild& build) {
        builds.push_back(build);
        if (build.label == fail_label) throw ipu_elf::ElfError::tool("popc exited with 1");
        ipu_elf::KernelArtifact artifact;
        // The file is named after the running build count (1.o, 2.o, ...), which gives every build
        // its own file.
        artifact.object = folder / (std::to_string(builds.size()) + ".o");
        std::ofstream(artifact.object) << build.label;
        return artifact;
      };
    };
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& b : builds) out.push_back(b.label);
    return out;
  }
};

// Reads each object's bytes back as text; with Recorder these are the build labels, in the order
// compile_objects returned them.
std::vector<std::string> texts(const std::vector<ObjectBytes>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.emplace_back(o.begin(), o.end());
  return out;
}

// kFixedBuildOrderHead is always built first. kFixedMiddle and kAttentionFixed are the other fixed
// builds, and their position differs between build order and result order.
const std::vector<std::string> kFixedBuildOrderHead{"runtime", "check-finite-f16-codelet",
                                                    "check-finite-f16-wrapper"};
const std::vector<std::string> kFixedMiddle{"add-f16",           "add-bias-f16",      "relayout-f16",
                                            "reblock-f16",       "gelu-relayout-f16", "layer-norm-codelet",
                                            "layer-norm-wrapper"};
const std::vector<std::string> kAttentionFixed{"attention-pack-codelet", "attention-pack-wrapper",
                                               "attention-unpack-codelet", "attention-unpack-wrapper"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two plans are equal and the two variants differ. The f16 init and accumulate names of shape
// 24/64/64 collapse into one GEMM build, and the f8 8/64/64 name gives a second. The total is 15 +
// 2 + 4 per variant × 2 + 2 expand + 2 quantize = 29.
TEST(CompileObjects, BuildOrderAndResultOrderDiffer) {
  Recorder recorder;
  const auto schedule = test::schedule_with(
      {"gemm_f16_init_rows_24_inner_64_output_64", "expand_f8_f143_to_f16",
       "gemm_f8_init_rows_8_inner_64_output_64", "gemm_f16_accumulate_rows_24_inner_64_output_64"});
  const std::vector<FlashAttentionPlan> plans{plan(72, 80, 128), plan(72, 80, 128)};
  // Variant {24, 48, 64, 128} appears in its labels as q24_48_k64_128, which shows the order in
  // which the fields reach the label.
  const std::vector<AttentionKernelVariant> variants{{24, 48, 64, 128}, {16, 16, 32, 32}};
  // The env has no TMPDIR, so the work folder falls back to /tmp and process id 4242 gives
  // /tmp/marwen-4242.
  const auto objects = compile_objects(test::env({{"POPLAR_SDK_ENABLED", "/sdk"}}), schedule, plans, variants,
                                       "dev", 4242, recorder.factory());
  const std::vector<std::string> gemm{"gemm_f16-rows-24-inner-64-output-64",
                                      "gemm_f8-rows-8-inner-64-output-64"};
  const std::vector<std::string> attention{"flash-attention-codelet-q24_48_k64_128",
                                           "flash-attention-wrapper-q24_48_k64_128",
                                           "attention-qk-q24_48_k64_128",
                                           "attention-pv-q24_48_k64_128",
                                           "flash-attention-codelet-q16_16_k32_32",
                                           "flash-attention-wrapper-q16_16_k32_32",
                                           "attention-qk-q16_16_k32_32",
                                           "attention-pv-q16_16_k32_32"};
  const std::vector<std::string> expand{"expand-f8-codelet", "expand-f8-wrapper"};
  const std::vector<std::string> quantize{"quantize-a16-to-a32-f143-codelet",
                                          "quantize-a16-to-a32-f143-wrapper"};
  EXPECT_EQ(recorder.labels(), concat({kFixedBuildOrderHead,
                                       gemm,
                                       expand,
                                       quantize,
                                       kFixedMiddle,
                                       kAttentionFixed,
                                       attention,
                                       {"worker-support"}}));
  EXPECT_EQ(texts(objects), concat({kFixedBuildOrderHead,
                                    kFixedMiddle,
                                    kAttentionFixed,
                                    {"worker-support"},
                                    gemm,
                                    attention,
                                    expand,
                                    quantize}));
  EXPECT_EQ(objects.size(), 15u + 2 + 4 * 2 + 2 + 2);
  EXPECT_EQ(recorder.sdk_root, std::filesystem::path("/sdk"));
  EXPECT_EQ(recorder.work_folder, std::filesystem::path("/tmp/marwen-4242"));
  // Native FP8 with stochastic rounding on (unset): the quantize wrapper has no definitions.
  EXPECT_TRUE(recorder.builds[8].definitions.empty());
  EXPECT_EQ(recorder.builds[8].label, "quantize-a16-to-a32-f143-wrapper");
}

// With no FP8 and no expand kernel, neither the expand nor the quantize pair is built, so the
// count is 15 + 1 GEMM + 4 attention = 20.
TEST(CompileObjects, Fp16OnlyScheduleAndStochasticSwitch) {
  Recorder recorder;
  const auto schedule = test::schedule_with({"gemm_f16_init_rows_24_inner_64_output_64", "add_f16"});
  const std::vector<FlashAttentionPlan> plans{plan(72, 80, 128)};
  const std::vector<AttentionKernelVariant> variants{{24, 48, 64, 128}};
  const auto env = test::env({{"POPLAR_SDK_ENABLED", "/sdk"},
                              {"IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING", "0"},
                              {"TMPDIR", "/scratch"}});
  EXPECT_EQ(compile_objects(env, schedule, plans, variants, "dev", 7, recorder.factory()).size(),
            15u + 1 + 4);
  EXPECT_EQ(recorder.work_folder, std::filesystem::path("/scratch/marwen-7"));

  // With only an FP8 GEMM, the builds run 0–2 head, 3 GEMM f8, 4 quantize codelet, 5 quantize
  // wrapper, and no expand pair is built. The switch value "0" adds a definition to the wrapper
  // and puts the GEMM one last in the GEMM build's definitions.
  Recorder fp8;
  compile_objects(env, test::schedule_with({"gemm_f8_init_rows_8_inner_64_output_64"}), plans, variants,
                  "dev", 7, fp8.factory());
  EXPECT_EQ(fp8.builds[5].label, "quantize-a16-to-a32-f143-wrapper");
  EXPECT_EQ(fp8.builds[5].definitions, std::vector<std::string>{"-DQUANTIZE_STOCHASTIC_ROUNDING=0"});
  EXPECT_EQ(fp8.builds[3].definitions.back(), "-DGEMM_STOCHASTIC_ROUNDING=0");
}

// The 19 fixed builds are 3 head, 2 expand, 2 quantize, 7 middle, 4 attention fixed and 1 worker
// support; that is why layer-norm-codelet sits at 12 and the quantize wrapper at 6. The final
// argument turns the wrapper's rounding definition on or off.
TEST(CompileObjects, FixedRecipes) {
  const auto builds = fixed_codelet_builds("dev", plan(72, 80, 128), true);
  ASSERT_EQ(builds.size(), 19u);
  EXPECT_EQ(builds[0], (CodeletBuild{"dev/static_runtime.S", "runtime", {}}));
  EXPECT_EQ(builds[1], (CodeletBuild{"dev/check_finite_f16.cpp", "check-finite-f16-codelet", {"-O1"}}));
  EXPECT_EQ(builds[12], (CodeletBuild{"dev/layer_norm_f16.cpp", "layer-norm-codelet", {"-O1"}}));
  // Attention pack gets all three plan fields as definitions, while unpack gets only the head
  // dimension.
  EXPECT_EQ(builds[14],
            (CodeletBuild{"dev/attention_pack_f16.cpp",
                          "attention-pack-codelet",
                          {"-O1", "-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_PADDED_HEAD_DIMENSION=80",
                           "-DATTENTION_KEY_BLOCK_COLUMNS=128"}}));
  EXPECT_EQ(builds[16], (CodeletBuild{"dev/attention_unpack_f16.cpp",
                                      "attention-unpack-codelet",
                                      {"-O1", "-DATTENTION_HEAD_DIMENSION=72"}}));
  EXPECT_EQ(builds[18], (CodeletBuild{"dev/worker_support.S", "worker-support", {}}));
  EXPECT_TRUE(builds[6].definitions.empty());
  EXPECT_EQ(fixed_codelet_builds("dev", plan(72, 80, 128), false)[6].definitions,
            std::vector<std::string>{"-DQUANTIZE_STOCHASTIC_ROUNDING=0"});
}

TEST(CompileObjects, StopsAndErrors) {
  const auto schedule = test::schedule_with({"gemm_f16_init_rows_24_inner_64_output_64"});
  const std::vector<FlashAttentionPlan> plans{plan(72, 80, 128)};
  const std::vector<AttentionKernelVariant> variants{{24, 48, 64, 128}};
  const auto sdk = test::env({{"POPLAR_SDK_ENABLED", "/sdk"}});

  Recorder unset;
  // With POPLAR_SDK_ENABLED unset, the call stops before the factory runs, so no work folder is
  // ever recorded.
  EXPECT_EQ(test::stop_text(
                [&] { compile_objects(test::env(), schedule, plans, variants, "dev", 1, unset.factory()); }),
            "POPLAR_SDK_ENABLED must be set");
  EXPECT_FALSE(unset.work_folder.has_value());

  // Failing at add-f16 gives exactly 5 builds (3 head, 1 GEMM, add-f16). Nothing is built after
  // the failure, and the tool error comes out with the "tool failed: " prefix in its display text.
  Recorder failing;
  failing.fail_label = "add-f16";
  try {
    compile_objects(sdk, schedule, plans, variants, "dev", 1, failing.factory());
    ADD_FAILURE() << "no error";
  } catch (const ipu_elf::ElfError& error) {
    EXPECT_EQ(error.display(), "tool failed: popc exited with 1");
  }
  EXPECT_EQ(failing.labels().back(), "add-f16");
  EXPECT_EQ(failing.builds.size(), 5u);

  // A GEMM name whose row count is not a number throws only after the three head builds and before
  // any GEMM build.
  Recorder bad_name;
  EXPECT_THROW(compile_objects(sdk, test::schedule_with({"gemm_f16_init_rows_x_inner_64_output_64"}), plans,
                               variants, "dev", 1, bad_name.factory()),
               ipu_elf::ElfError);
  EXPECT_EQ(bad_name.labels(), kFixedBuildOrderHead);

  // An unusable stochastic-rounding value also stops right after the head builds.
  Recorder bad_switch;
  const auto bad =
      test::env({{"POPLAR_SDK_ENABLED", "/sdk"}, {"IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING", "x"}});
  EXPECT_NE(test::stop_text(
                [&] { compile_objects(bad, schedule, plans, variants, "dev", 1, bad_switch.factory()); }),
            "<no stop>");
  EXPECT_EQ(bad_switch.labels(), kFixedBuildOrderHead);

  // The plans differ in key_block_columns. The stop comes after layer-norm-wrapper, just before
  // attention-pack-codelet, the first build that takes plan definitions.
  Recorder disagree;
  const std::vector<FlashAttentionPlan> mixed{plan(72, 80, 128), plan(72, 80, 64)};
  EXPECT_NE(
      test::stop_text([&] { compile_objects(sdk, schedule, mixed, variants, "dev", 1, disagree.factory()); }),
      "<no stop>");
  EXPECT_EQ(disagree.labels().back(), "layer-norm-wrapper");

  Recorder unreadable;
  unreadable.fail_label = "";
  // Wraps the recording builder and points the relayout-f16 artifact at a path that does not
  // exist, so reading the object back fails with an Io error rather than a tool error.
  auto factory = [&](const std::filesystem::path& s, const std::filesystem::path& w) -> CodeletBuilder {
    auto inner = unreadable.factory()(s, w);
    return [inner](const CodeletBuild& build) {
      auto artifact = inner(build);
      if (build.label == "relayout-f16") artifact.object = "/nonexistent/kernel.o";
      return artifact;
    };
  };
  try {
    compile_objects(sdk, schedule, plans, variants, "dev", 1, factory);
    ADD_FAILURE() << "no error";
  } catch (const ipu_elf::ElfError& error) {
    EXPECT_EQ(error.kind(), ipu_elf::ElfError::Kind::Io);
  }
}

// TMPDIR falls back to /tmp; the folder is always marwen-<pid> beneath it.
TEST(CodeletWorkFolder, TemporaryFolderAndProcessId) {
  EXPECT_EQ(codelet_work_folder(test::env(), 4242), std::filesystem::path("/tmp/marwen-4242"));
  EXPECT_EQ(codelet_work_folder(test::env({{"TMPDIR", "/var/tmp"}}), 1),
            std::filesystem::path("/var/tmp/marwen-1"));
}

}  // namespace
}  // namespace marwen

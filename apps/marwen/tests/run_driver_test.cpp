// The run driver's road over stand-in stages: the early stops, the packaging
// choice, the device inputs, and a stored package run on the emulated card
// through to the verification.
#include "marwen/run_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "emulated_card/stand_in_files.hpp"
#include "ipu_common/half.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver_testing/application_fixture.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "marwen/comparison.hpp"
#include "marwen/output_files.hpp"
#include "stand_in_sdk/entry_marker.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_folder.hpp"

namespace marwen {
namespace {

namespace mt = ipu_models::testing;
using ipu_package::Binding;
using ipu_package::HostSlice;

// The address the completion routine jumps to; each tile's third loader word holds it, and the
// runtime-completion output reads 16 bytes from it.
constexpr std::uint32_t kCompletion = 0xA0000;
// 16 rows of 128 half values make the 4096-byte image and final slices.
constexpr std::uint64_t kRows = 16;
constexpr std::uint64_t kHidden = 128;

// A tile program that ends at once: the start stub at 0x4C010 jumps to the
// static runtime's completion routine (an entry marker the emulated card
// runs) at 0x4C100.
std::vector<std::uint8_t> ending_program() {
  namespace codegen = ipu_runtime::static_codegen;
  // 0xF0 bytes of code, zero-filled; 0x4C010 + 0xF0 = 0x4C100, so the completion routine appended
  // after them starts at the address the stub jumps to.
  std::vector<std::uint8_t> code(0xF0);
  const std::uint32_t words[] = {codegen::encode_short_setzi(0, 0x4C100), codegen::encode_br(0)};
  // i / 4 picks the instruction word and 8 * (i % 4) its byte, so the two words are stored low
  // byte first in the first 8 bytes.
  for (std::size_t i = 0; i < 8; ++i) code[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  const auto complete = stand_in_sdk::marked_entry_code("veltra_static_complete", 96);
  code.insert(code.end(), complete.begin(), complete.end());
  // The completion routine's patched "setzi $0, completion; br $0".
  const std::uint32_t tail[] = {codegen::encode_short_setzi(0, kCompletion), codegen::encode_br(0)};
  // The jump is written into the 8 bytes just after the routine's entry marker.
  const std::size_t at = 0xF0 + stand_in_sdk::entry_marker_size("veltra_static_complete");
  for (std::size_t i = 0; i < 8; ++i) code[at + i] = static_cast<std::uint8_t>(tail[i / 4] >> (8 * (i % 4)));
  return code;
}

// Sixty-four tiles whose "graph" call reads its output from where its input
// was written, so the device hands the input block back as the output; their
// programs end at once.
ipu_package::Application echo_application() {
  // The same ending program goes to every tile, as one blob added once.
  auto app = ipu_driver::testing::tiled_application(64);
  const auto program = ending_program();
  const auto program_blob = app.add_blob(program);
  for (auto& tile : app.tiles) {
    tile.third_loader_word = kCompletion;
    auto& code = tile.segments.front();
    code.blob_index = program_blob;
    // Memory size equals file size, so the segment loads the whole program and leaves no
    // zero-filled tail.
    code.memory_size = code.file_size = static_cast<std::uint32_t>(program.size());
  }
  // The input and final output bindings name the same slice; the completion binding's 16 bytes at
  // kCompletion are why the recording device returns 16 bytes past the input.
  app.inputs = {Binding{"image", "f16", {}, {HostSlice{0, kRows * kHidden * 2, 1, 0x70000}}}};
  app.outputs = {Binding{"final", "f16", {}, {HostSlice{0, kRows * kHidden * 2, 1, 0x70000}}},
                 Binding{"runtime-completion", "u32", {}, {HostSlice{0, 16, 5, kCompletion}}}};
  // The exchange is planned from the finished application, after all tiles and bindings are set.
  app.host_exchange = ipu_driver::testing::plan_exchange(app, 1);
  return app;
}

// Records each stage call's name in order, for the tests to compare with the stages they expect,
// and returns the preset bound graph and application; the memory-profiled package carries an empty
// profile.
class FakeStages final : public FullRoadStages {
 public:
  std::vector<std::string> calls;
  BoundGraph bound;
  ipu_package::Application application;
  ipu_runtime::ProfileLayout layout;

  void run_map_only(const RunInputs&) override { calls.push_back("map_only"); }
  void plan_encoder(const RunInputs&, const EncoderConfiguration&) override { calls.push_back("plan"); }
  void compile_codelets(const RunInputs&) override { calls.push_back("compile"); }
  BoundGraph bind_host_tensors(const RunInputs&) override {
    calls.push_back("bind");
    return bound;
  }
  ipu_package::Application package(std::uint32_t) override {
    calls.push_back("package");
    return application;
  }
  MemoryProfiledPackage package_with_memory_profile(std::uint32_t) override {
    calls.push_back("package_memory_profile");
    return {application, {}};
  }
  ProfiledPackage package_profiled(ipu_runtime::ProfileGranularity, std::uint32_t) override {
    calls.push_back("package_profiled");
    return {application, layout};
  }
};

// Copies of what the driver passed to the device, since the spans refer to the driver's buffers
// and may not outlive the call.
struct DeviceCall {
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
  std::string device_path;
  std::vector<std::uint8_t> host_input;
};

class RunDriverTest : public ::testing::Test {
 protected:
  // Writes the tiny model and its reference into a scratch folder and points the run at them;
  // SPDLOG_LEVEL off keeps the run's logging quiet.
  void SetUp() override {
    folder = scratch.path();
    mt::write_model_folder(folder / "model", mt::tiny_config());
    mt::write_reference_activations(folder / "reference.safetensors", mt::tiny_config());
    variables = {{"IPU_SIGLIP_MODEL", (folder / "model").string()},
                 {"IPU_SIGLIP_REFERENCE", (folder / "reference.safetensors").string()},
                 {"SPDLOG_LEVEL", "off"}};
    stages.application = echo_application();
    stages.bound = echo_binding();
  }

  // The host input and verification of the echo application.
  BoundGraph echo_binding() const {
    // Serializes encoder_layer_00 into one shard of 16 x 128 on tile 0 and stores each value as
    // half bits, low byte first; the device echoes this block, so it comes back as the encoder
    // prefix output.
    BoundGraph bound;
    const auto archive = ipu_models::TensorArchive::open(folder / "reference.safetensors");
    const RowShards shards{{.tile = 0, .row_start = 0, .rows = kRows, .columns = kHidden}};
    for (float v : serialize_a16_row_shards(archive.tensor_f32("encoder_layer_00"), kRows, kHidden, shards)) {
      const auto bits = ipu_common::f32_to_f16_bits(v);
      bound.host_input.push_back(static_cast<std::uint8_t>(bits));
      bound.host_input.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    auto& plan = bound.verification;
    // One layer with the encoder prefix as the final output, matching the single echoed block.
    plan.sizes = {.batch = 1, .sequence = 16, .rows = kRows, .hidden = kHidden, .layer_count = 1};
    plan.final_output = {FinalOutputKind::EncoderPrefix, kRows, shards};
    plan.precisions.resize(1);
    return bound;
  }

  // The device settings of a run on the emulated card.
  void device_variables() {
    // Writes a bootloader into an SDK folder and a configuration image, then points
    // POPLAR_SDK_ENABLED and IPU_CONFIG at them.
    emulated_card::write_stand_in_bootloader(folder / "sdk");
    emulated_card::write_configuration_image(folder / "config.img", {});
    variables["POPLAR_SDK_ENABLED"] = (folder / "sdk").string();
    variables["IPU_CONFIG"] = (folder / "config.img").string();
  }

  // Runs with a recording device; the stop message, or "" when it returned.
  std::string run() {
    const auto env = test::env(variables);
    // Ignores the application and options, records copies of what it was given, and returns the
    // current host input followed by 16 zero bytes for the completion output.
    const DeviceRunner device = [this](
                                    const ipu_package::Application&, std::span<const std::uint8_t> bootloader,
                                    std::span<const std::uint8_t> configuration, std::string_view path,
                                    std::span<const std::uint8_t> input, const ipu_runtime::HostRunOptions&) {
      device_calls.push_back({{bootloader.begin(), bootloader.end()},
                              {configuration.begin(), configuration.end()},
                              std::string(path),
                              {input.begin(), input.end()}});
      // Reads stages.bound when called, so a test's edits to the binding made before run() show in
      // the output.
      std::vector<std::uint8_t> output(stages.bound.host_input.begin(), stages.bound.host_input.end());
      output.resize(output.size() + 16);
      return output;
    };
    return run_with(env, device);
  }

  // Any std::exception from the run becomes its stop message, and a normal return gives ""; result
  // lines the driver prints are collected in `lines`.
  std::string run_with(const Environment& env, const DeviceRunner& device) {
    try {
      run_marwen(env, stages, device, [this](std::string_view line) { lines.emplace_back(line); });
    } catch (const std::exception& error) {
      return stop_message(error);
    }
    return "";
  }

  // Declared before `folder`, which SetUp takes from it.
  test_support::TempFolder scratch{"marwen-driver"};
  std::filesystem::path folder;
  test::Variables variables;
  FakeStages stages;
  std::vector<DeviceCall> device_calls;
  std::vector<std::string> lines;
};

using Calls = std::vector<std::string>;

TEST_F(RunDriverTest, MapOnlyRoadRunsAloneAndPlanOnlyStopsAfterPlanning) {
  // MAP_ONLY sends the run down the map road alone: no planning, no packaging, no device.
  variables["IPU_SIGLIP_MAP_ONLY"] = "";
  EXPECT_EQ(run(), "");
  EXPECT_EQ(stages.calls, Calls{"map_only"});

  variables.erase("IPU_SIGLIP_MAP_ONLY");
  // PLAN_ONLY stops right after planning, before codelets are compiled or tensors bound.
  variables["IPU_SIGLIP_PLAN_ONLY"] = "1";
  stages.calls.clear();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(stages.calls, Calls{"plan"});
  EXPECT_TRUE(device_calls.empty());
}

TEST_F(RunDriverTest, MissingModelStopsWithTheModelError) {
  // A model that can't be read stops the run before any stage is called.
  variables["IPU_SIGLIP_MODEL"] = (folder / "absent").string();
  EXPECT_FALSE(run().empty());
  EXPECT_TRUE(stages.calls.empty());
}

TEST_F(RunDriverTest, OutputFoldersAreCheckedBeforeAnyStage) {
  // The cycle profile is written last, after the device run: its folder is
  // checked first of all.
  variables["IPU_PROFILE_OUTPUT"] = (folder / "missing" / "cycles").string();
  EXPECT_TRUE(run().starts_with("IPU_PROFILE_OUTPUT names " + (folder / "missing" / "cycles").string()));
  EXPECT_TRUE(stages.calls.empty());
}

TEST_F(RunDriverTest, ProfilingRefusesSeveralInvocationsBeforePackaging) {
  variables["IPU_PROFILE_OUTPUT"] = (folder / "cycles").string();
  // Two invocations are refused after binding, where the count is known, and before any packaging.
  stages.bound.invocations = 2;
  EXPECT_EQ(run(), "semantic profiling currently requires one invocation");
  EXPECT_EQ(stages.calls, (Calls{"plan", "compile", "bind"}));
}

TEST_F(RunDriverTest, StoredPackagesCarryNoProfileLayouts) {
  // The stored package does not exist, yet the stop is about the profile layout, so the refusal
  // comes before the package is read; with both profiles set, the cycle profile's message wins.
  variables["IPU_SIGLIP_LOAD_PACKAGE"] = (folder / "absent.marwen").string();
  variables["IPU_MEMORY_PROFILE_OUTPUT"] = (folder / "memory").string();
  EXPECT_EQ(run(), "a cached package does not carry its finalized allocator layout");
  variables["IPU_PROFILE_OUTPUT"] = (folder / "cycles").string();
  EXPECT_EQ(run(), "a cached package does not carry this run's profile layout");
}

// Both profiles asked for: only the profiled packaging runs and no memory profile is written; the
// logged granularity is "phase" when none is chosen.
TEST_F(RunDriverTest, BothProfilesTakeTheProfiledPackagingAndNoMemoryProfile) {
  variables["IPU_PROFILE_OUTPUT"] = (folder / "cycles").string();
  variables["IPU_MEMORY_PROFILE_OUTPUT"] = (folder / "memory").string();
  variables["IPU_SIGLIP_BUILD_ONLY"] = "";
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(stages.calls, (Calls{"plan", "compile", "bind", "package_profiled"}));
  EXPECT_FALSE(std::filesystem::exists(folder / "memory"));
  ASSERT_EQ(capture.find("enabled SigLIP profiling").size(), 1u);
  EXPECT_EQ(std::get<std::string>(*capture.find("enabled SigLIP profiling")[0].field("granularity")),
            "phase");
}

// Build-only writes the package, the host input and the memory profile, calls no device, and logs
// layer_count from the verification sizes.
TEST_F(RunDriverTest, BuildOnlyWritesTheFilesAndNeverTouchesTheDevice) {
  variables["IPU_SIGLIP_BUILD_ONLY"] = "";
  variables["IPU_SIGLIP_PACKAGE_OUTPUT"] = (folder / "siglip.marwen").string();
  variables["IPU_SIGLIP_INPUT_OUTPUT"] = (folder / "input.bin").string();
  variables["IPU_MEMORY_PROFILE_OUTPUT"] = (folder / "memory").string();
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(stages.calls, (Calls{"plan", "compile", "bind", "package_memory_profile"}));
  EXPECT_EQ(load_package(folder / "siglip.marwen"), stages.application);
  EXPECT_TRUE(std::ranges::equal(read_file_whole(folder / "input.bin"), stages.bound.host_input));
  EXPECT_TRUE(std::filesystem::exists(folder / "memory"));
  EXPECT_TRUE(device_calls.empty());
  const auto built = capture.find("SigLIP executable built without device execution");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*built[0].field("layer_count")), 1u);
}

// The SDK folder is checked first, then IPU_CONFIG being set, then its file being readable; the
// read error carries the system's message.
TEST_F(RunDriverTest, DeviceInputsAreCheckedInOrder) {
  EXPECT_EQ(run(), "POPLAR_SDK_ENABLED must be set");
  variables["POPLAR_SDK_ENABLED"] = (folder / "sdk").string();
  EXPECT_EQ(run(), "IPU_CONFIG must be set");
  variables["IPU_CONFIG"] = (folder / "absent.img").string();
  EXPECT_EQ(run(),
            "IPU_CONFIG: cannot read " + (folder / "absent.img").string() +
                ": No such file or directory (os error 2)");
  EXPECT_TRUE(device_calls.empty());
}

// With no bootloader or device named, the run takes the SDK folder's bootloader and /dev/ipu0; the
// echoed output matches the reference exactly, so max_error is 0.000.
TEST_F(RunDriverTest, DefaultBootloaderAndDeviceAreUsedAndTheResultsVerified) {
  device_variables();
  EXPECT_EQ(run(), "");
  ASSERT_EQ(device_calls.size(), 1u);
  EXPECT_EQ(device_calls[0].bootloader, emulated_card::stand_in_bootloader_elf());
  EXPECT_EQ(device_calls[0].configuration, read_file_whole(folder / "config.img"));
  EXPECT_EQ(device_calls[0].device_path, "/dev/ipu0");
  EXPECT_TRUE(std::ranges::equal(device_calls[0].host_input, stages.bound.host_input));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("siglip_verification max_error=0.000")) << lines[0];

  // Any readable file serves as the bootloader here, since the recording device does not parse it.
  variables["IPU_BOOTLOADER"] = (folder / "config.img").string();
  variables["IPU_DEVICE"] = "/dev/ipu3";
  EXPECT_EQ(run(), "");
  EXPECT_EQ(device_calls[1].bootloader, read_file_whole(folder / "config.img"));
  EXPECT_EQ(device_calls[1].device_path, "/dev/ipu3");
}

// First run: build the package to siglip.marwen without touching the device.
TEST_F(RunDriverTest, StoredPackageRunsOnTheEmulatedCardInsteadOfPackaging) {
  device_variables();
  variables["IPU_DEVICE_BACKEND"] = "emulated";
  variables["IPU_SIGLIP_PACKAGE_OUTPUT"] = (folder / "siglip.marwen").string();
  variables["IPU_SIGLIP_BUILD_ONLY"] = "";
  EXPECT_EQ(run(), "");

  variables.erase("IPU_SIGLIP_BUILD_ONLY");
  variables.erase("IPU_SIGLIP_PACKAGE_OUTPUT");
  variables["IPU_SIGLIP_LOAD_PACKAGE"] = (folder / "siglip.marwen").string();
  variables["IPU_SIGLIP_PACKAGE_OUTPUT"] = (folder / "again.marwen").string();
  stages.calls.clear();
  // The stage's application is cleared, so a package written or run below can only have come from
  // the loaded file.
  stages.application = {};
  const auto env = test::env(variables);
  // Planning, codelets and binding still run for the host input and verification, but packaging is
  // skipped and the device runner here is the emulated backend, not the recorder.
  EXPECT_EQ(run_with(env, device_runner(env, nullptr)), "");
  EXPECT_EQ(stages.calls, (Calls{"plan", "compile", "bind"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("siglip_verification max_error=0.000")) << lines[0];
  // The loaded package is written out again unchanged.
  EXPECT_EQ(load_package(folder / "again.marwen"), echo_application());
}

TEST_F(RunDriverTest, UnbuiltStagesStopNamingTheStage) {
  // A run with stages that were not built stops at planning, the first stage the driver calls, and
  // names it.
  const auto missing = missing_stages();
  const auto env = test::env(variables);
  EXPECT_EQ(
      test::stop_text([&] { run_marwen(env, *missing, device_runner(env, nullptr)); }),
      "the encoder planning (GEMM row-block search, encoder graph assembly) is not built into this marwen");
}

}  // namespace
}  // namespace marwen

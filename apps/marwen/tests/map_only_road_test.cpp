// The MAP-only road on the small model with recording services: the output
// it binds, the input it reads, the stops before the device, the variables it
// reads in their order, the verification over several invocations, and the
// built-in services' stops.
#include "marwen/map_only_road.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "embedding_fixture.hpp"
#include "ipu_common/half.hpp"
#include "ipu_driver_testing/application_fixture.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_folder.hpp"

namespace marwen {
namespace {

namespace mt = ipu_models::testing;

// These are the constant values the reference pooler_output and post_layernorm hold. The fake
// device echoes `output_value`, so its error against them is exactly the per-invocation error.
constexpr float kPooled = 0.5F;
constexpr float kNormed = 0.25F;

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

// Bytes covered by a binding, summed over its slices.
std::uint64_t binding_bytes(const ipu_package::Binding& binding) {
  std::uint64_t bytes = 0;
  for (const auto& slice : binding.slices) bytes += slice.length;
  return bytes;
}

// Writes `count` FP16 values, each as a low byte followed by a high byte.
std::vector<std::uint8_t> f16_bytes(std::uint64_t count, float value) {
  std::vector<std::uint8_t> bytes;
  const auto bits = ipu_common::f32_to_f16_bits(value);
  for (std::uint64_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(bits));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

// The fixture uses the tiny model config, its weights and a reference archive. Every service is
// replaced by a lambda that appends its name to `calls` and records its arguments, so tests can
// check both the order of stops and what each stop received.
class MapOnlyRoadTest : public ::testing::Test {
 protected:
  MapOnlyRoadTest()
      : config(mt::tiny_config()),
        weights(config, test::archive_of(mt::siglip_model_tensors(config))),
        reference(test::archive_of(
            {test::values_tensor("encoder_layer_26", {1, config.sequence_length(), config.hidden_size}),
             mt::f32_tensor("post_layernorm", {1, config.sequence_length(), config.hidden_size},
                            constant(config.sequence_length() * config.hidden_size, kNormed)),
             mt::f32_tensor("pooler_output", {1, config.hidden_size},
                            constant(config.hidden_size, kPooled))})) {
    // The process id and test name keep folders apart across concurrent runs; the destructor
    // removes the folder.
    folder = std::filesystem::temp_directory_path() /
             ("marwen-map-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder);
    // BUILD_ONLY is present by default, so runs stop before the device unless `device_run` erases
    // it.
    variables = {{"IPU_SIGLIP_BUILD_ONLY", ""}};
    services.specialize_gemm = [this](std::vector<ipu_compiler::Phase>& phases, std::size_t first,
                                      std::size_t end) {
      calls.push_back("specialize");
      // This records the range [first, end) and the phase count at the time of the call.
      specialized = {first, end, phases.size()};
    };
    services.dump_attention = [this](const ipu_compiler::attention::FlashAttentionPlan&,
                                     const Environment& env, std::ostream&) {
      // The variable is read only so that it appears in `read`; the result is discarded.
      env.is_set("IPU_SIGLIP_DUMP_MAP_ATTENTION");
      calls.push_back("dump");
    };
    services.compile = [this](const Environment&, const ipu_compiler::Schedule&,
                              std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
                              std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants) {
      calls.push_back("compile");
      compiled_plans = plans.size();
      compiled_variants = variants.size();
      // One object, so the packager sees exactly one.
      return std::vector<ObjectBytes>{{1, 2, 3}};
    };
    services.package = [this](ipu_runtime::ExecutableGraph graph, std::span<const ObjectBytes> objects,
                              std::uint32_t invocations) {
      calls.push_back("package");
      packaged_graph = std::move(graph);
      packaged_objects = objects.size();
      packaged_invocations = invocations;
      return ipu_driver::testing::tiled_application(2);
    };
    services.package_with_memory_profile = [this](ipu_runtime::ExecutableGraph graph,
                                                  std::span<const ObjectBytes> objects, std::uint32_t n) {
      calls.push_back("package_memory_profile");
      // Delegates to `services.package`, so a profiled run records "package_memory_profile" and
      // then "package".
      auto application = services.package(std::move(graph), objects, n);
      ipu_package::memory_profile::MemoryProfile profile;
      profile.tiles.resize(1);
      return MemoryProfiledPackage{std::move(application), std::move(profile)};
    };
    services.device = [this](const ipu_package::Application&, std::span<const std::uint8_t>,
                             std::span<const std::uint8_t>, std::string_view path,
                             std::span<const std::uint8_t> input, const ipu_runtime::HostRunOptions&) {
      calls.push_back("device");
      device_path = std::string(path);
      device_input.assign(input.begin(), input.end());
      std::vector<std::uint8_t> out;
      // Counts FP16 values in the first output. `packaged_graph` is filled by `package`, which
      // must run before `device`.
      const auto values = binding_bytes(packaged_graph.outputs.at(0)) / 2;
      // Each invocation's output is the expected value except its first
      // element, which is off by that invocation's error.
      for (const float error : invocation_errors) {
        auto block = f16_bytes(values, output_value);
        const auto first = f16_bytes(1, output_value + error);
        // Overwrites only the first element of this invocation's block with the shifted value.
        std::copy(first.begin(), first.end(), block.begin());
        out.insert(out.end(), block.begin(), block.end());
      }
      return out;
    };
    services.lines = [this](std::string_view line) { lines.emplace_back(line); };
  }
  ~MapOnlyRoadTest() override { std::filesystem::remove_all(folder); }

  // Runs the road; the stop message, or "" when it returned. Records the
  // names of the variables read, each once, in first-read order.
  std::string run() {
    // Every lookup is recorded, including ones for unset variables, so tests can check what the
    // road reads and in what order.
    const Environment env([this](std::string_view name) -> std::optional<std::string> {
      if (std::ranges::find(read, name) == read.end()) read.emplace_back(name);
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    });
    try {
      run_map_only_road(RunInputs{env, weights, reference, std::nullopt}, services);
    } catch (const ipu_common::Error& error) {
      // A stop is returned as its display text, so tests compare messages directly.
      return error.display();
    }
    return "";
  }

  // The device settings of a run that reaches the device.
  void device_run(std::vector<float> errors) {
    // Removing BUILD_ONLY lets the road reach the device. The config and bootloader files are
    // created so the paths in the variables exist.
    variables.erase("IPU_SIGLIP_BUILD_ONLY");
    std::ofstream(folder / "config.img") << "config";
    std::ofstream(folder / "boot.elf") << "boot";
    variables["POPLAR_SDK_ENABLED"] = folder.string();
    variables["IPU_CONFIG"] = (folder / "config.img").string();
    variables["IPU_BOOTLOADER"] = (folder / "boot.elf").string();
    // One output block is produced per error, so the count must match IPU_SIGLIP_INVOCATIONS,
    // which defaults to one.
    invocation_errors = std::move(errors);
  }

  ipu_models::SiglipVisionConfig config;
  ipu_models::SiglipWeights weights;
  ipu_models::TensorArchive reference;
  std::filesystem::path folder;
  test::Variables variables;
  MapOnlyServices services;

  std::vector<std::string> calls;
  std::vector<std::string> read;
  std::vector<std::string> lines;
  std::vector<std::size_t> specialized;
  std::size_t compiled_plans = 0;
  std::size_t compiled_variants = 0;
  ipu_runtime::ExecutableGraph packaged_graph;
  std::size_t packaged_objects = 0;
  std::uint32_t packaged_invocations = 0;
  std::string device_path;
  std::vector<std::uint8_t> device_input;
  std::vector<float> invocation_errors;
  // Tests comparing against the post layer norm set this to `kNormed`.
  float output_value = kPooled;
};

// With the default batch of one, the output binding is pooler_output covering 12 rows of
// hidden_size FP16 values. The input binding, map.input, covers one image of sequence_length ×
// hidden_size FP16 values.
TEST_F(MapOnlyRoadTest, BatchOneBindsTwelvePooledRowsAndStopsBeforeTheDevice) {
  variables["IPU_SIGLIP_PACKAGE_OUTPUT"] = (folder / "app.pkg").string();
  variables["IPU_SIGLIP_INPUT_OUTPUT"] = (folder / "input.bin").string();
  // An invalid value that must not cause a stop, showing the road never reads this variable.
  variables["IPU_SIGLIP_ROW_BLOCK_ROWS"] = "not a number";
  ASSERT_EQ(run(), "");

  EXPECT_EQ(calls, (std::vector<std::string>{"dump", "specialize", "compile", "package"}));
  ASSERT_EQ(packaged_graph.outputs.size(), 1u);
  EXPECT_EQ(packaged_graph.outputs[0].name, "pooler_output");
  EXPECT_EQ(binding_bytes(packaged_graph.outputs[0]), 12u * config.hidden_size * 2);
  ASSERT_FALSE(packaged_graph.inputs.empty());
  EXPECT_EQ(packaged_graph.inputs[0].name, "map.input");
  EXPECT_EQ(binding_bytes(packaged_graph.inputs[0]), config.sequence_length() * config.hidden_size * 2);
  EXPECT_FALSE(packaged_graph.memory_policy.has_value());
  EXPECT_TRUE(packaged_graph.diagnostic_outputs.empty());
  // Specialization covers every phase, [0, size).
  EXPECT_EQ(specialized, (std::vector<std::size_t>{0, packaged_graph.schedule.phases.size(),
                                                   packaged_graph.schedule.phases.size()}));
  EXPECT_EQ(compiled_plans, 1u);
  EXPECT_EQ(compiled_variants, 1u);
  EXPECT_EQ(packaged_objects, 1u);
  EXPECT_EQ(packaged_invocations, 1u);
  EXPECT_TRUE(std::filesystem::exists(folder / "app.pkg"));
  std::uint64_t input_bytes = 0;
  for (const auto& binding : packaged_graph.inputs) input_bytes += binding_bytes(binding);
  std::uint64_t weight_bytes = 0;
  for (const auto& binding : packaged_graph.weights) weight_bytes += binding_bytes(binding);
  // The input file holds the input bindings' bytes plus the weight bindings' bytes.
  EXPECT_EQ(std::filesystem::file_size(folder / "input.bin"), input_bytes + weight_bytes);
  EXPECT_EQ(std::ranges::count(read, "IPU_SIGLIP_ROW_BLOCK_ROWS"), 0);
  // With BUILD_ONLY set, the device settings are never read and no verification line is printed.
  EXPECT_EQ(std::ranges::count(read, "IPU_CONFIG"), 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(MapOnlyRoadTest, PostNormOnlyBindsThePostLayerNormAndStillCompilesAnAttentionPlan) {
  variables["IPU_SIGLIP_POST_NORM_ONLY"] = "";
  variables["IPU_SIGLIP_BATCH_SIZE"] = "2";
  variables["IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY"] = "";
  ASSERT_EQ(run(), "");
  // With post-norm-only set, the dump service is not called, yet compile still receives one plan
  // and one variant.
  EXPECT_EQ(calls, (std::vector<std::string>{"specialize", "compile", "package"}));
  EXPECT_EQ(packaged_graph.outputs.at(0).name, "post_layernorm");
  // 2 images × sequence_length × hidden_size values × 2 bytes.
  EXPECT_EQ(binding_bytes(packaged_graph.outputs[0]), 2u * config.sequence_length() * config.hidden_size * 2);
  EXPECT_EQ(compiled_plans, 1u);
  EXPECT_EQ(compiled_variants, 1u);
  // In this mode the encoder memory policy variable is never read.
  EXPECT_EQ(std::ranges::count(read, "IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY"), 0);
}

TEST_F(MapOnlyRoadTest, EncoderMemoryPolicyReadsTheRegionOrders) {
  variables["IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY"] = "";
  variables["IPU_SIGLIP_RESIDENT_ORDER"] = "nowhere";
  // A bad region name stops the run before any service is called.
  EXPECT_THAT(run(), testing::StartsWith("invalid IPU21 SRAM region nowhere in IPU_SIGLIP_RESIDENT_ORDER;"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(MapOnlyRoadTest, InputFileOfTheWrongLengthStopsBeforeAnythingIsBuilt) {
  const std::uint64_t size = config.sequence_length() * config.hidden_size * 2;
  // Files one byte short and one byte long are both refused with the same message shape.
  for (const std::uint64_t length : {size - 1, size + 1}) {
    const auto path = folder / "map-input.bin";
    std::ofstream(path, std::ios::binary) << std::string(length, '\0');
    variables["IPU_SIGLIP_MAP_INPUT"] = path.string();
    calls.clear();
    EXPECT_EQ(run(), fmt::format("MAP input {} holds {} bytes but {} rows x {} columns of FP16 take {} bytes",
                                 path.string(), length, config.sequence_length(), config.hidden_size, size));
    EXPECT_TRUE(calls.empty());
  }
  variables["IPU_SIGLIP_MAP_INPUT"] = (folder / "missing.bin").string();
  // A path that does not exist stops with a "cannot read" message.
  EXPECT_NE(run().find("cannot read"), std::string::npos);
}

TEST_F(MapOnlyRoadTest, InputFileValuesAreTheHostInput) {
  const std::uint64_t count = config.sequence_length() * config.hidden_size;
  const auto bytes = f16_bytes(count, 1.5F);
  std::ofstream(folder / "in.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  variables["IPU_SIGLIP_MAP_INPUT"] = (folder / "in.bin").string();
  variables["IPU_SIGLIP_INPUT_OUTPUT"] = (folder / "input.bin").string();
  ASSERT_EQ(run(), "");
  // Every value is the same, so the A16 order keeps the file's bytes.
  std::ifstream in(folder / "input.bin", std::ios::binary);
  std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), {});
  // The written file begins with the input bytes; weights may follow, hence GE.
  ASSERT_GE(written.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), written.begin()));
}

TEST_F(MapOnlyRoadTest, SizesThatDoNotFitSixteenBitsStop) {
  const std::pair<std::string, std::string> cases[] = {
      {"65536", "SigLIP batch size exceeds u16"},
      {"4096", "SigLIP flattened row count exceeds u16"},  // 16 rows per image
  };
  for (const auto& [batch, message] : cases) {
    variables["IPU_SIGLIP_BATCH_SIZE"] = batch;
    // 4096 fits in 16 bits on its own, but 4096 × 16 flattened rows gives 65536, which does not.
    EXPECT_EQ(run(), message);
  }
  // Neither size reaches any service.
  EXPECT_TRUE(calls.empty());
}

TEST_F(MapOnlyRoadTest, ThreeInvocationsSendTheSameInputAndReportTheLargestError) {
  // Errors of 0, 0.125 and 0.0625 give a maximum of 0.125, printed with eight decimals.
  device_run({0.0F, 0.125F, 0.0625F});
  variables["IPU_SIGLIP_INVOCATIONS"] = "3";
  ASSERT_EQ(run(), "");
  EXPECT_EQ(packaged_invocations, 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{"siglip_map_verification max_error=0.12500000"}));
  std::uint64_t input_bytes = 0;
  for (const auto& binding : packaged_graph.inputs) input_bytes += binding_bytes(binding);
  // The device input starts with three identical copies of the input bytes; more bytes follow,
  // hence GT.
  ASSERT_GT(device_input.size(), 3 * input_bytes);
  for (std::uint64_t k = 1; k < 3; ++k)
    EXPECT_TRUE(std::equal(device_input.begin(), device_input.begin() + input_bytes,
                           device_input.begin() + k * input_bytes));
  // With IPU_DEVICE unset, the device path is /dev/ipu0.
  EXPECT_EQ(device_path, "/dev/ipu0");
}

TEST_F(MapOnlyRoadTest, ErrorAboveTheLimitStopsAfterTheResultLine) {
  // 0.5 is above the default limit of 0.2. The result line is still printed before the stop.
  device_run({0.5F});
  EXPECT_EQ(run(), "MAP max error 0.5 exceeds 0.2");
  EXPECT_EQ(lines, (std::vector<std::string>{"siglip_map_verification max_error=0.50000000"}));
  // Setting the limit to 0.5 lets an error of 0.5 pass, so the check refuses only errors strictly
  // above the limit.
  variables["IPU_F16_MAX_ERROR"] = "0.5";
  EXPECT_EQ(run(), "");
}

TEST_F(MapOnlyRoadTest, PostNormOnlyComparesWithThePostLayerNormPerImage) {
  device_run({0.0F});
  // The echoed value now equals the post_layernorm reference, so a zero error must give 0.
  output_value = kNormed;
  variables["IPU_SIGLIP_POST_NORM_ONLY"] = "";
  variables["IPU_SIGLIP_BATCH_SIZE"] = "2";
  ASSERT_EQ(run(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"siglip_map_verification max_error=0.00000000"}));
}

TEST_F(MapOnlyRoadTest, MissingDeviceSettingStopsNamingIt) {
  device_run({0.0F});
  variables.erase("IPU_CONFIG");
  // The missing setting stops the run by name before the device service is called.
  EXPECT_EQ(run(), "IPU_CONFIG must be set");
  EXPECT_EQ(std::ranges::count(calls, "device"), 0);
}

TEST_F(MapOnlyRoadTest, MemoryProfileRequestUsesItsEntryPointAndWritesTheProfile) {
  variables["IPU_MEMORY_PROFILE_OUTPUT"] = (folder / "memory.profile").string();
  ASSERT_EQ(run(), "");
  // The profiled entry point delegates to `package`, so "package" is still the last call, and the
  // profile is written to the requested path.
  EXPECT_EQ(calls.back(), "package");
  EXPECT_EQ(std::ranges::count(calls, "package_memory_profile"), 1);
  EXPECT_TRUE(std::filesystem::exists(folder / "memory.profile"));
}

TEST_F(MapOnlyRoadTest, VariablesAreReadInTheRoadsOrder) {
  device_run({0.0F});
  ASSERT_EQ(run(), "");
  const std::vector<std::string> road = {"IPU_SIGLIP_BATCH_SIZE",
                                         "IPU_SIGLIP_MAP_INPUT",
                                         "IPU_SIGLIP_POST_NORM_ONLY",
                                         "IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY",
                                         "IPU_SIGLIP_DUMP_MAP_ATTENTION",
                                         "IPU_SIGLIP_INVOCATIONS",
                                         "IPU_MEMORY_PROFILE_OUTPUT",
                                         "IPU_SIGLIP_PACKAGE_OUTPUT",
                                         "IPU_SIGLIP_INPUT_OUTPUT",
                                         "IPU_SIGLIP_BUILD_ONLY",
                                         "POPLAR_SDK_ENABLED",
                                         "IPU_CONFIG",
                                         "IPU_BOOTLOADER",
                                         "IPU_DEVICE",
                                         "IPU_F16_MAX_ERROR"};
  std::vector<std::string> seen;
  // Keeps only the listed names, in first-read order, and checks they appear in exactly the road's
  // order.
  for (const auto& name : read)
    if (std::ranges::find(road, name) != road.end()) seen.push_back(name);
  EXPECT_EQ(seen, road);
  // Without the encoder memory policy, the region orders are never read.
  EXPECT_EQ(std::ranges::count(read, "IPU_SIGLIP_RESIDENT_ORDER"), 0);
}

TEST_F(MapOnlyRoadTest, BuiltInServicesPackageTheRoadWithThePackager) {
  const auto card = std::make_shared<EmulatedCardContext>();
  // The built-in services keep the recording device and line sink but use their own build stops,
  // with an emulated card context.
  services = built_in_map_only_services(services.device, card, services.lines);
  const test_support::TempFolder scratch{"marwen-map-only-kernel-cache"};
  const auto cache = scratch / "cache";
  variables["POPLAR_SDK_ENABLED"] = MARWEN_STAND_IN_SDK;
  // Kernels are cached under a scratch folder that is removed when `scratch` goes out of scope.
  variables["IPU_KERNEL_CACHE"] = cache.string();
  EXPECT_EQ(run(), "");
  // The codelet build recorded the attention shape it built with for an emulated card.
  EXPECT_TRUE(card->attention().has_value());
}

TEST_F(MapOnlyRoadTest, StagesRunTheRoadInFrontOfTheOtherStages) {
  services.specialize_gemm = [](std::vector<ipu_compiler::Phase>&, std::size_t, std::size_t) {
    // A throwing first stop proves the stages hand `run_map_only` to the road.
    throw RunError::check("road taken");
  };
  const auto stages = with_map_only_road(missing_stages(), services);
  const auto env = test::env(variables);
  const RunInputs inputs{env, weights, reference, std::nullopt};
  EXPECT_EQ(test::stop_text([&] { stages->run_map_only(inputs); }), "road taken");
  // The other stages still come from `missing_stages` and stop with their own message.
  EXPECT_EQ(test::stop_text([&] { stages->compile_codelets(inputs); }),
            "the codelet build of the encoder graph is not built into this marwen");
}

}  // namespace
}  // namespace marwen

// The run driver's road: the stages in order, the early stops and the
// packaging choice.
#include "marwen/run_driver.hpp"

#include <memory>
#include <optional>

#include "ipu_common/log.hpp"
#include "marwen/cycle_profile_output.hpp"
#include "marwen/logging.hpp"
#include "marwen/map_only_road.hpp"
#include "marwen/output_files.hpp"
#include "marwen/reference_shapes.hpp"
#include "marwen/run_checks.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/siglip_stages.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

constexpr std::string_view kTarget = "marwen";

// Copies the config fields into the ModelDimensions that read_encoder_configuration takes.
ModelDimensions model_dimensions(const ipu_models::SiglipVisionConfig& config) {
  ModelDimensions model;
  model.hidden_size = config.hidden_size;
  model.image_size = config.image_size;
  model.intermediate_size = config.intermediate_size;
  model.num_attention_heads = config.num_attention_heads;
  model.num_channels = config.num_channels;
  model.num_hidden_layers = config.num_hidden_layers;
  model.patch_size = config.patch_size;
  return model;
}

ipu_common::EnvironmentLookup lookup_of(const Environment& env) {
  // The lambda captures env by reference, so the lookup must not outlive env.
  return [&env](std::string_view name) { return env.raw(name); };
}

// The application the run goes on with, and its profile layout when profiled.
struct Packaged {
  ipu_package::Application application;
  // Set only for a profiled build; the other paths leave it empty.
  std::optional<ipu_runtime::ProfileLayout> profile_layout;
};

Packaged package_or_load(const RunInputs& inputs, FullRoadStages& stages, const OutputSettings& outputs,
                         const BoundGraph& bound) {
  const auto& env = inputs.env;
  // Profiling is accepted only with exactly one invocation.
  if (inputs.profile && bound.invocations != 1)
    fail_config("semantic profiling currently requires one invocation");
  // A loaded package was built elsewhere, so profiling and memory profiles, which need this run's
  // build, are both rejected.
  if (outputs.load_package) {
    if (inputs.profile) fail_config("a cached package does not carry this run's profile layout");
    if (outputs.memory_profile_output)
      fail_config("a cached package does not carry its finalized allocator layout");
    return {load_package(*outputs.load_package), std::nullopt};
  }
  if (!inputs.profile) {
    if (!outputs.memory_profile_output) return {stages.package(bound.invocations), std::nullopt};
    auto packaged = stages.package_with_memory_profile(bound.invocations);
    // The memory profile is written before the application is returned.
    write_memory_profile(env, packaged.memory_profile);
    return {std::move(packaged.application), std::nullopt};
  }
  auto profiled = stages.package_profiled(*inputs.profile, bound.invocations);
  ipu_common::log::info(
      kTarget, "enabled SigLIP profiling",
      {{"granularity", std::string(inputs.profile->name())}, {"regions", bound.semantic_profile_regions}});
  return {std::move(profiled.application), std::move(profiled.layout)};
}

std::vector<std::uint8_t> run_device(const Environment& env, const DeviceRunner& device,
                                     const ipu_package::Application& application,
                                     std::span<const std::uint8_t> host_input) {
  // Device settings, configuration and bootloader are read only when the device actually runs, so
  // plan-only or build-only runs do not need them.
  const auto settings = read_device_settings(env);
  const auto configuration = read_file_whole(settings.config, vars::kConfig);
  const auto bootloader = read_file_whole(settings.bootloader, vars::kBootloader);
  const auto options = ipu_runtime::HostRunOptions::from_environment(lookup_of(env));
  return device(application, bootloader, configuration, settings.device, host_input, options);
}

void full_road(const RunInputs& inputs, FullRoadStages& stages, const DeviceRunner& device,
               const LineSink& lines) {
  const auto& env = inputs.env;
  const auto configuration = read_encoder_configuration(env, model_dimensions(inputs.weights.config()));
  stages.plan_encoder(inputs, configuration);
  // Plan-only stops after planning, before codelets are compiled.
  if (env.is_set(vars::kPlanOnly)) return;
  stages.compile_codelets(inputs);
  const auto bound = stages.bind_host_tensors(inputs);
  const auto outputs = read_output_settings(env);
  const auto packaged = package_or_load(inputs, stages, outputs, bound);
  // Output files are written before the build-only check, so a build-only run still writes them.
  write_output_files(outputs, packaged.application, bound.host_input);
  if (outputs.build_only) {
    ipu_common::log::info(kTarget, "SigLIP executable built without device execution",
                          {{"layer_count", configuration.layers.layer_count}});
    return;
  }
  const auto output = run_device(env, device, packaged.application, bound.host_input);
  std::span<const std::uint8_t> results(output);
  if (packaged.profile_layout)
    results = results.first(write_cycle_profile(env, *packaged.profile_layout, results));
  verify_results(env, inputs.reference, bound.verification, results, bound.invocations, lines);
}

}  // namespace

void run_marwen(const Environment& env, FullRoadStages& stages, const DeviceRunner& device,
                const LineSink& lines) {
  init_tracing(env);
  std::optional<ipu_runtime::ProfileGranularity> profile;
  if (env.is_set(vars::kProfileOutput))
    profile = ipu_runtime::ProfileGranularity::from_environment(lookup_of(env));
  const auto start = read_run_start(env);
  // Faults the long stages would find late: inputs and output folders first.
  check_default_inputs(env, start);
  check_output_folders(env);
  const auto weights = ipu_models::SiglipWeights::open(start.model);
  check_model_for_run(weights, start.model);
  const auto reference = ipu_models::TensorArchive::open(start.reference);
  // Reference shapes are checked against the model before any planning, so a mismatched reference
  // fails early.
  check_reference_shapes(reference, weights.config());
  const RunInputs inputs{env, weights, reference, profile};
  if (start.map_only) {
    // The map-only road replaces the full road entirely; nothing after it runs.
    stages.run_map_only(inputs);
    return;
  }
  full_road(inputs, stages, device, lines);
}

void main() {
  const auto env = Environment::process();
  // What the codelet build records for an emulated card, handed to it by the device runner.
  const auto card = std::make_shared<EmulatedCardContext>();
  const auto device = device_runner(env, card);
  // The SigLIP stages are wrapped with the map-only road, whose services share the device runner
  // and the emulated card context.
  const auto stages = with_map_only_road(siglip_stages(card), built_in_map_only_services(device, card));
  run_marwen(env, *stages, device);
}

}  // namespace marwen

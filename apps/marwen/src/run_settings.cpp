// Common start, diagnostics, output, device and verification settings.
#include "marwen/run_settings.hpp"

#include "comma_list.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/numbers.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

#ifndef MARWEN_DEFAULT_MODEL_FOLDER
// A build can set this macro to change the default model folder.
#define MARWEN_DEFAULT_MODEL_FOLDER "models/siglip-so400m-patch14-384"
#endif

namespace marwen {

std::filesystem::path default_model_folder() { return MARWEN_DEFAULT_MODEL_FOLDER; }

// A relative path, so it is resolved against the working folder.
std::filesystem::path default_reference_file() { return "profiles/siglip/reference-b1.safetensors"; }

RunStart read_run_start(const Environment& env) {
  RunStart start;
  // A profile is requested only by setting the profile output variable.
  start.profile_requested = env.is_set(vars::kProfileOutput);
  start.model = env.path(vars::kModel).value_or(default_model_folder());
  start.reference = env.path(vars::kReference).value_or(default_reference_file());
  start.map_only = env.is_set(vars::kMapOnly);
  return start;
}

namespace {

// The text is split at commas, and each piece must parse as u64 and be below layer_count.
// Duplicates collapse in the set: "0,3,3" with 4 layers gives {0, 3}, while "4" fails.
std::set<std::size_t> read_diagnostic_layers(const Environment& env, std::size_t layer_count) {
  std::set<std::size_t> layers;
  auto text = env.text(vars::kDiagnosticLayers);
  if (!text) return layers;
  for (const auto piece : split_at_commas(*text)) {
    auto parsed = ipu_common::parse_u64(piece);
    if (!parsed.value) {
      fail_config("invalid diagnostic layer {}: {}", ipu_common::debug_quote(piece),
                  ipu_common::number_error_text(parsed.error));
    }
    if (*parsed.value >= layer_count) fail_config("diagnostic layer is outside the compiled encoder");
    layers.insert(*parsed.value);
  }
  return layers;
}

}  // namespace

DiagnosticsSettings read_diagnostics_settings(const Environment& env, std::size_t layer_count,
                                              std::uint16_t batch_size, bool fine_grained_profile) {
  DiagnosticsSettings settings;
  // Detailed diagnostics default to on only for a single layer at batch 1; any nonzero value turns
  // them on.
  const std::uint32_t detailed_default = layer_count == 1 && batch_size == 1 ? 1 : 0;
  settings.detailed = env_u32(env, vars::kDetailedDiagnostics, detailed_default) != 0;
  settings.boundaries = env.is_set(vars::kDiagnosticBoundaries);
  // A fine-grained profile forces profile metadata to be kept, even when the variable is unset.
  settings.retain_profile_metadata = env.is_set(vars::kRetainProfileMetadata) || fine_grained_profile;
  settings.map_diagnostics = env.is_set(vars::kMapDiagnostics);
  settings.layers = read_diagnostic_layers(env, layer_count);
  return settings;
}

std::vector<std::string> read_verify_weight_prefixes(const Environment& env) {
  std::vector<std::string> prefixes;
  auto text = env.text(vars::kVerifyWeightPrefixes);
  if (!text) return prefixes;
  for (const auto piece : split_at_commas(*text)) {
    // Empty pieces are dropped, so "a,,b" gives {"a", "b"}.
    if (!piece.empty()) prefixes.emplace_back(piece);
  }
  return prefixes;
}

// Defaults to one invocation.
std::uint32_t read_invocation_count(const Environment& env) { return env_u32(env, vars::kInvocations, 1); }

// Templates are on unless the variable is set to 0.
bool read_templates_enabled(const Environment& env) { return env_u32(env, vars::kEnableTemplates, 1) != 0; }

bool read_native_fp8_stochastic_rounding(const Environment& env) {
  // Stochastic rounding is on unless the variable is set to 0.
  return env_u32(env, vars::kNativeFp8StochasticRounding, 1) != 0;
}

OutputSettings read_output_settings(const Environment& env) {
  OutputSettings settings;
  settings.load_package = env.path(vars::kLoadPackage);
  settings.memory_profile_output = env.path(vars::kMemoryProfileOutput);
  settings.package_output = env.path(vars::kPackageOutput);
  settings.input_output = env.path(vars::kInputOutput);
  settings.build_only = env.is_set(vars::kBuildOnly);
  return settings;
}

DeviceSettings read_device_settings(const Environment& env) {
  DeviceSettings settings;
  settings.sdk = required_env(env, vars::kSdk);
  settings.config = required_env(env, vars::kConfig);
  // When unset, the bootloader is taken from the SDK folder, so the SDK variable must be set even
  // then.
  settings.bootloader =
      env.path(vars::kBootloader)
          .value_or(std::filesystem::path(settings.sdk) / "bin/ipu/tile_bootloader_ipu2.elf");
  // Defaults to the first device node.
  settings.device = env.text(vars::kDevice).value_or("/dev/ipu0");
  return settings;
}

std::uint64_t read_clock_hz(const Environment& env) {
  auto text = env.text(vars::kClockHz);
  // Defaults to 1.5 GHz when unset.
  if (!text) return 1'500'000'000;
  auto parsed = ipu_common::parse_u64(*text);
  if (!parsed.value) fail_config("IPU_CLOCK_HZ must be an integer");
  return *parsed.value;
}

float read_f16_max_error(const Environment& env) { return env_f32(env, vars::kF16MaxError, 0.2F); }

float read_min_cosine(const Environment& env) { return env_f32(env, vars::kMinCosine, 0.995F); }

VerificationSettings read_verification_settings(const Environment& env, bool cycle_profile_written) {
  VerificationSettings settings;
  // The clock is read only when a cycle profile was written; otherwise a bad value is never
  // parsed.
  if (cycle_profile_written) settings.clock_hz = read_clock_hz(env);
  settings.logical_output = env.path(vars::kLogicalOutput);
  settings.f16_max_error = read_f16_max_error(env);
  settings.min_cosine = read_min_cosine(env);
  return settings;
}

}  // namespace marwen

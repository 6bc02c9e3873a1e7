// The run's settings outside the encoder's shape: the common start (inputs
// and road choice), the diagnostics switches, the invocation count, the
// output files, the SDK and device, and the verification thresholds. Each
// group is read at the point of the run that needs it, in the order listed
// in its comment, so a bad variable stops the run where it is first needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "marwen/environment.hpp"

namespace marwen {

// The model folder used when IPU_SIGLIP_MODEL is unset (fixed at build time).
std::filesystem::path default_model_folder();
// "profiles/siglip/reference-b1.safetensors", relative to the working folder.
std::filesystem::path default_reference_file();

struct RunStart {
  bool profile_requested = false;  // IPU_PROFILE_OUTPUT set
  std::filesystem::path model;
  std::filesystem::path reference;
  bool map_only = false;
};

// IPU_PROFILE_OUTPUT (presence), IPU_SIGLIP_MODEL, IPU_SIGLIP_REFERENCE,
// IPU_SIGLIP_MAP_ONLY. Nothing here can fail.
RunStart read_run_start(const Environment& env);

struct DiagnosticsSettings {
  bool detailed = false;                 // IPU_SIGLIP_DETAILED_DIAGNOSTICS not 0
  bool boundaries = false;               // IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES
  bool retain_profile_metadata = false;  // the switch, or a fine-grained cycle profile
  bool map_diagnostics = false;          // IPU_SIGLIP_MAP_DIAGNOSTICS
  std::set<std::size_t> layers;          // IPU_SIGLIP_DIAGNOSTIC_LAYERS

  friend bool operator==(const DiagnosticsSettings&, const DiagnosticsSettings&) = default;
};

// IPU_SIGLIP_DETAILED_DIAGNOSTICS (default 1 when L = 1 and B = 1, else 0),
// IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES, IPU_SIGLIP_RETAIN_PROFILE_METADATA (also on
// when `fine_grained_profile`), IPU_SIGLIP_MAP_DIAGNOSTICS,
// IPU_SIGLIP_DIAGNOSTIC_LAYERS ("invalid diagnostic layer", "diagnostic layer
// is outside the compiled encoder").
DiagnosticsSettings read_diagnostics_settings(const Environment& env, std::size_t layer_count,
                                              std::uint16_t batch_size, bool fine_grained_profile);

// IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES: split at commas, empty pieces dropped,
// no trimming; unset or not UTF-8 gives none.
std::vector<std::string> read_verify_weight_prefixes(const Environment& env);

// IPU_SIGLIP_INVOCATIONS, default 1.
std::uint32_t read_invocation_count(const Environment& env);
// IPU_SIGLIP_ENABLE_TEMPLATES, default 1; on when not 0.
bool read_templates_enabled(const Environment& env);
// IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING, default 1; on when not 0.
bool read_native_fp8_stochastic_rounding(const Environment& env);

struct OutputSettings {
  std::optional<std::filesystem::path> load_package;           // IPU_SIGLIP_LOAD_PACKAGE
  std::optional<std::filesystem::path> memory_profile_output;  // IPU_MEMORY_PROFILE_OUTPUT
  std::optional<std::filesystem::path> package_output;         // IPU_SIGLIP_PACKAGE_OUTPUT
  std::optional<std::filesystem::path> input_output;           // IPU_SIGLIP_INPUT_OUTPUT
  bool build_only = false;                                     // IPU_SIGLIP_BUILD_ONLY
};

// The variables above in that order (paths and a presence switch: no failure).
OutputSettings read_output_settings(const Environment& env);

struct DeviceSettings {
  std::string sdk;                   // POPLAR_SDK_ENABLED, required
  std::string config;                // IPU_CONFIG, required
  std::filesystem::path bootloader;  // IPU_BOOTLOADER, else <sdk>/bin/ipu/tile_bootloader_ipu2.elf
  std::string device;                // IPU_DEVICE, else "/dev/ipu0"
};

// POPLAR_SDK_ENABLED, IPU_CONFIG ("<name> must be set"), IPU_BOOTLOADER,
// IPU_DEVICE. The caller reads the configuration image and the bootloader
// files; nothing after IPU_CONFIG can fail, so the first failure is the same.
DeviceSettings read_device_settings(const Environment& env);

// IPU_CLOCK_HZ: unsigned 64-bit decimal, default 1500000000; a bad value
// stops with "IPU_CLOCK_HZ must be an integer".
std::uint64_t read_clock_hz(const Environment& env);
// IPU_F16_MAX_ERROR, default 0.2.
float read_f16_max_error(const Environment& env);
// IPU_SIGLIP_MIN_COSINE, default 0.995.
float read_min_cosine(const Environment& env);

struct VerificationSettings {
  std::optional<std::uint64_t> clock_hz;  // read only when a cycle profile is written
  std::optional<std::filesystem::path> logical_output;
  float f16_max_error = 0.2F;
  float min_cosine = 0.995F;
};

// IPU_CLOCK_HZ (only with `cycle_profile_written`), IPU_SIGLIP_LOGICAL_OUTPUT,
// IPU_F16_MAX_ERROR, IPU_SIGLIP_MIN_COSINE.
VerificationSettings read_verification_settings(const Environment& env, bool cycle_profile_written);

}  // namespace marwen

// The names of the run program's environment variables, one constant each,
// grouped as the configuration reads them. Readers with a rule of their own
// (numbers, lists, orders) live in the configuration headers; presence
// switches and paths are read with Environment::is_set and Environment::path.
#pragma once

#include <string_view>

namespace marwen::vars {

// Inputs and road switches.
inline constexpr std::string_view kProfileOutput = "IPU_PROFILE_OUTPUT";
// When unset, the run uses default_model_folder(), and check_default_inputs stops the run if that
// folder does not exist; a path that is given is left to the model reader.
inline constexpr std::string_view kModel = "IPU_SIGLIP_MODEL";
// Unset means "profiles/siglip/reference-b1.safetensors" relative to the working folder, checked
// for existence up front in the same way as the model.
inline constexpr std::string_view kReference = "IPU_SIGLIP_REFERENCE";
// Read with the start settings; it sends the run down FullRoadStages::run_map_only, which runs the
// whole MAP-only road in place of the full-road stages.
inline constexpr std::string_view kMapOnly = "IPU_SIGLIP_MAP_ONLY";
inline constexpr std::string_view kMapInput = "IPU_SIGLIP_MAP_INPUT";
inline constexpr std::string_view kMapUseEncoderMemoryPolicy = "IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY";
inline constexpr std::string_view kPostNormOnly = "IPU_SIGLIP_POST_NORM_ONLY";
inline constexpr std::string_view kFullModel = "IPU_SIGLIP_FULL_MODEL";
// Stops the run normally right after the planned encoder, before the codelets are built.
inline constexpr std::string_view kPlanOnly = "IPU_SIGLIP_PLAN_ONLY";
// Stops normally after the output files are written, before the device inputs and the device run.
inline constexpr std::string_view kBuildOnly = "IPU_SIGLIP_BUILD_ONLY";
// A stored package taken in place of the packaging stage.
inline constexpr std::string_view kLoadPackage = "IPU_SIGLIP_LOAD_PACKAGE";

// Sizes.
inline constexpr std::string_view kBatchSize = "IPU_SIGLIP_BATCH_SIZE";
// Default 1, accepted in 1..num_hidden_layers; with IPU_SIGLIP_FULL_MODEL set, anything below
// num_hidden_layers stops the run.
inline constexpr std::string_view kLayerCount = "IPU_SIGLIP_LAYER_COUNT";
// Default 1; the host input holds each invocation's inputs in turn, then the weights.
inline constexpr std::string_view kInvocations = "IPU_SIGLIP_INVOCATIONS";

// Precision.
inline constexpr std::string_view kWeightStorage = "IPU_SIGLIP_WEIGHT_STORAGE";
inline constexpr std::string_view kQkvPrefix = "IPU_SIGLIP_QKV";
inline constexpr std::string_view kAttentionOutputPrefix = "IPU_SIGLIP_ATTENTION_OUTPUT";
inline constexpr std::string_view kMlpUpPrefix = "IPU_SIGLIP_MLP_UP";
inline constexpr std::string_view kMlpDownPrefix = "IPU_SIGLIP_MLP_DOWN";
inline constexpr std::string_view kResidentF16PrefixLayers = "IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS";
inline constexpr std::string_view kNativeFp8StochasticRounding = "IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING";

// Encoder tile memory.
inline constexpr std::string_view kResidentOrder = "IPU_SIGLIP_RESIDENT_ORDER";
inline constexpr std::string_view kTransientOrder = "IPU_SIGLIP_TRANSIENT_ORDER";

// Block shapes not part of the tuning record.
inline constexpr std::string_view kRowBlockRows = "IPU_SIGLIP_ROW_BLOCK_ROWS";
inline constexpr std::string_view kEnableTemplates = "IPU_SIGLIP_ENABLE_TEMPLATES";

// Diagnostics.
inline constexpr std::string_view kDetailedDiagnostics = "IPU_SIGLIP_DETAILED_DIAGNOSTICS";
inline constexpr std::string_view kDiagnosticBoundaries = "IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES";
// Also turned on by a fine-grained cycle profile, even when this variable is unset.
inline constexpr std::string_view kRetainProfileMetadata = "IPU_SIGLIP_RETAIN_PROFILE_METADATA";
inline constexpr std::string_view kMapDiagnostics = "IPU_SIGLIP_MAP_DIAGNOSTICS";
// Each listed layer must lie inside the compiled encoder, else "diagnostic layer is outside the
// compiled encoder".
inline constexpr std::string_view kDiagnosticLayers = "IPU_SIGLIP_DIAGNOSTIC_LAYERS";
inline constexpr std::string_view kDumpMapAttention = "IPU_SIGLIP_DUMP_MAP_ATTENTION";
// Split at commas with empty pieces dropped and no trimming, so "a, b" yields "a" and " b".
inline constexpr std::string_view kVerifyWeightPrefixes = "IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES";

// Verification thresholds.
inline constexpr std::string_view kF16MaxError = "IPU_F16_MAX_ERROR";
inline constexpr std::string_view kMinCosine = "IPU_SIGLIP_MIN_COSINE";

// Output files.
inline constexpr std::string_view kPackageOutput = "IPU_SIGLIP_PACKAGE_OUTPUT";
// Each set output path must name a file, not a folder, inside a folder that exists and can be
// written.
inline constexpr std::string_view kInputOutput = "IPU_SIGLIP_INPUT_OUTPUT";
inline constexpr std::string_view kLogicalOutput = "IPU_SIGLIP_LOGICAL_OUTPUT";
inline constexpr std::string_view kMemoryProfileOutput = "IPU_MEMORY_PROFILE_OUTPUT";

// SDK and device.
inline constexpr std::string_view kSdk = "POPLAR_SDK_ENABLED";
inline constexpr std::string_view kConfig = "IPU_CONFIG";
// Unset means <sdk>/bin/ipu/tile_bootloader_ipu2.elf, built from POPLAR_SDK_ENABLED.
inline constexpr std::string_view kBootloader = "IPU_BOOTLOADER";
inline constexpr std::string_view kDevice = "IPU_DEVICE";
// Read only when a cycle profile is written; default 1500000000, and a value that is not an
// integer stops the run.
inline constexpr std::string_view kClockHz = "IPU_CLOCK_HZ";

// Logging.
inline constexpr std::string_view kLogFormat = "IPU_LOG_FORMAT";
inline constexpr std::string_view kNoColor = "NO_COLOR";
inline constexpr std::string_view kLogFilter = "SPDLOG_LEVEL";

}  // namespace marwen::vars

// The test-model tool's command line and the checks of its sizes: options
// parsed into a configuration, and sizes the tool could not make (a model
// with no patch, an empty layer, a tensor beyond the machine's memory or a
// file beyond the free disk space) refused up front with a message naming
// the option (or the config.json key) and the limit. Used by
// siglip-test-model's main and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipu_models/siglip_config.hpp"
#include "siglip_reference/reference_faults.hpp"

namespace siglip_reference {

struct ToolOptions {
  ipu_models::SiglipVisionConfig config;  // main_job_config unless sizes are given
  std::optional<std::string> folder, reference, map_input;
  std::uint64_t seed = 0;
  ReferenceFault fault = ReferenceFault::None;
  bool use_existing_model = false;
  bool sizes_given = false;
};

extern const std::string_view kToolUsage;

// The arguments after the program name. Throws std::invalid_argument for an
// unknown option, a missing or malformed value or a missing folder.
ToolOptions parse_tool_options(std::span<const std::string_view> args);

// What the machine offers: its memory and the free space where files go.
struct MachineRoom {
  std::uint64_t memory_bytes = 0;
  std::uint64_t free_disk_bytes = 0;
};
// The machine's physical memory and the free space of the folder (or its
// nearest existing parent).
MachineRoom machine_room(const std::filesystem::path& folder);

// Throws std::invalid_argument when the sizes make no model (a zero size, an
// image smaller than a patch, heads not dividing the hidden size), when a
// size count overflows, when making the largest tensor (or, with
// `reference`, the largest reference matrix) would need more than the
// machine's memory, or when `writes_model` and model.safetensors would not
// fit in the free disk space. Sizes are named by their options, or by their
// config.json keys when `from_config_file`.
void check_model_sizes(const ipu_models::SiglipVisionConfig& config, const MachineRoom& room,
                       bool writes_model, bool reference, bool from_config_file);

}  // namespace siglip_reference

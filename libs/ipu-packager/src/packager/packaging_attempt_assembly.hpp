// The last stage of a packaging attempt: one tile image per tile (the start
// stub, the support image with the tile's static runtime constants patched
// in, the placed code, the exchange and host plans, the template tables and
// the initial buffers), the bindings with "runtime-completion", the entry
// point "graph" and the host exchange, validated as one application.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_package/application.hpp"
#include "packaging_attempt_final.hpp"

namespace ipu_runtime {

// Segment flags, as this packager writes them: 5 for code (the start stub,
// the support image's runs, the generated code), 7 for the exchange plan
// region and the host plan ranges, 1 for template data and 3 for initial
// buffers. The package carries flags unchanged and gives them no meaning of
// its own; an older convention wrote 7 for control code as well, which the
// loader does not rely on.
using ipu_package::kPlanSegmentFlags;
using ipu_package::kTemplateDataSegmentFlags;
// Where every tile starts.
inline constexpr std::string_view kCompletionBinding = "runtime-completion";

// The two words at the tile's start: set $m0 to the support image's entry,
// branch to it. ExchangeError "exchange schedule is not encodable: setzi
// operand" for an entry at or above 0x100000.
std::array<std::uint8_t, 8> start_stub(std::uint32_t entry);

// The physical tile that signals completion: that of the first slice of the
// diagnostic outputs, else that of the first tile program. RuntimeError
// "diagnostic completion tile is outside the schedule" or "static graph has
// no tile for diagnostic completion".
std::uint32_t completion_tile(std::span<const ipu_package::Binding> diagnostic_outputs,
                              std::span<const std::uint32_t> physical_tiles);

// The per-tile constants of the static runtime.
struct StaticRuntimeConstants {
  std::uint32_t program_address = 0;
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::uint32_t runtime_base = 0;  // = the completion address
  std::uint32_t host_staging_address = 0;
  bool profiled = false;  // patch the two sampling bases too
};

// The support image's bytes with each constant written into the
// set-immediate instruction its symbol names. RuntimeError "static runtime
// has no {} symbol", "{} is outside linked image segments", or the patch
// error.
std::vector<std::uint8_t> patched_support_image(const ipu_elf::LinkedImage& image,
                                                const StaticRuntimeConstants& constants);

// Builds, validates and logs the application (stage 14).
ipu_package::Application assemble_application(const ExecutableGraph& graph, const PlacedAttempt& attempt,
                                              const FinalImages& final_images,
                                              std::span<const TileStaticData> data, bool profiled);

}  // namespace ipu_runtime

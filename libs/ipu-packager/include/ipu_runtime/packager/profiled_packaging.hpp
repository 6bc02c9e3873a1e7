// Profiled packaging: the graph packaged with cycle sampling compiled into
// every tile's control code. Each tile samples its cycle counter into a buffer
// of its own SRAM; the buffers are read back as one extra output tensor,
// "runtime-profile", and the returned ProfileLayout says where each tile's
// samples lie in the host output. The run program calls the two profiled
// entry points when a cycle profile is requested; both package a copy of the
// graph and leave the caller's graph as it was.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "ipu_runtime/profile/profile_granularity.hpp"
#include "ipu_runtime/profile/profile_layout.hpp"
#include "ipu_runtime/profile/profile_preparation.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

using ProfiledApplication = std::pair<ipu_package::Application, ProfileLayout>;

// Name and element type of the profile output binding.
inline constexpr std::string_view kProfileOutputBinding = "runtime-profile";
// Sample buffers are allocated top-down, 8-aligned, in this window.
inline constexpr std::uint32_t kProfileSampleWindowStart = 0x60000;
inline constexpr std::uint32_t kProfileSampleWindowEnd = ipu_exchange::tile_memory::kDataWindowEnd;

// Packages `graph` with cycle sampling at the granularity of `options`, no
// semantic regions. RuntimeError "profiled graph invocation count must be
// nonzero" for 0 invocations, before anything else.
ProfiledApplication package_graph_repeated_with_templates_profiled_with(
    const ExecutableGraph& graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    ProfileGranularity granularity, std::uint32_t invocations);

// As above with the caller's semantic profile regions (Region granularity
// needs them; the finer ones tag their steps with them).
ProfiledApplication package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    std::span<const SemanticProfileRegion> profile_regions, ProfileGranularity granularity,
    std::uint32_t invocations);

// The profiled packaging itself, on a copy of `graph`: normalises and lowers
// it, prepares every tile's profile and sample buffer (a fresh Home tensor per
// tile, above the store's largest identifier), appends the "runtime-profile"
// output binding and packages the copy with the per-tile sampling plans
// through the ordinary packaging loop. Logs INFO "prepared all-tile profile
// layout" with `tile_lowering_ms`, `profile_layout_ms` and `tiles`. Throws
// RuntimeError "host binding size overflow", "profile output offset
// overflow", "profile tensor id overflow"; the errors of normalisation,
// lowering, profile preparation, the sample buffer allocation and packaging
// pass through. The zero-invocation check is the callers'.
ProfiledApplication package_graph_with_profile_options(const ExecutableGraph& graph, DeviceObjects objects,
                                                       const ProfileOptions& options,
                                                       std::span<const StaticTemplateRegion> regions,
                                                       std::uint32_t invocations);

}  // namespace ipu_runtime

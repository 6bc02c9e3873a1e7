/*
 * Packages a graph with runtime profiling. A copy of the graph is normalised to the provisional
 * layout on the c600 topology, lowered, and given a sample layout per tile; each tile's sample
 * buffer then becomes a home allocation, and all buffers together form one u32 output binding.
 * prepare_profiled_graph does these steps and hands the copy, the lowered programs and the
 * per-tile profile code to package_graph_impl_owned_with_final_graph, and the returned layout
 * tells where each tile's samples lie in the output. The output offset, the first profile tensor
 * id and the occupied intervals are all taken before the sample buffers and their binding are
 * added.
 */
#include "ipu_runtime/packager/profiled_packaging.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/provisional_layout.hpp"
#include "profiled_graph.hpp"

namespace ipu_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using ipu_common::checked_add;

constexpr std::string_view kTarget = "ipu_runtime";

// Whole milliseconds; any fraction is truncated.
std::uint64_t milliseconds(Clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Where the profile samples start in the host output: after every other
// output binding's extent (its largest host offset + length).
std::uint64_t profile_output_offset(std::span<const ipu_package::Binding> outputs) {
  // The extents of the bindings are summed, not maxed: bindings whose slices end at 16 and at 8
  // give an offset of 24. An overflow in either addition fails.
  std::uint64_t offset = 0;
  for (const ipu_package::Binding& binding : outputs) {
    std::uint64_t extent = 0;
    for (const ipu_package::HostSlice& slice : binding.slices) {
      const std::optional<std::uint64_t> end = checked_add(slice.host_offset, slice.length);
      if (!end) fail("host binding size overflow");
      extent = std::max(extent, *end);
    }
    const std::optional<std::uint64_t> next = checked_add(offset, extent);
    if (!next) fail("profile output offset overflow");
    offset = *next;
  }
  return offset;
}

// The identifier of logical tile 0's sample buffer.
ipu_compiler::TensorId first_profile_tensor(const ipu_compiler::AllocationStore& store) {
  // One above the largest existing tensor id, or 1 when the store holds none. An id of UINT64_MAX
  // leaves no room, so it fails.
  const std::optional<ipu_compiler::TensorId> largest = store.maximum_tensor_id();
  if (!largest) return ipu_compiler::TensorId{1};
  if (largest->value == UINT64_MAX) fail("profile tensor id overflow");
  return ipu_compiler::TensorId{largest->value + 1};
}

// Each logical tile's buffer id is first plus the tile number, so the ids differ per tile and lie
// above every existing id: first 101 and tile 3 give 104.
ipu_compiler::TensorId profile_tensor_of(ipu_compiler::TensorId first, std::uint16_t tile) {
  const std::optional<std::uint64_t> id = checked_add(first.value, std::uint64_t{tile});
  if (!id) fail("profile tensor id overflow");
  return ipu_compiler::TensorId{*id};
}

static_codegen::ProfileCode profile_code(const PreparedProfileTile& tile, ipu_compiler::TensorId storage,
                                         bool whole_graph) {
  static_codegen::ProfileCode code;
  code.before.reserve(tile.markers.size());
  code.after.reserve(tile.markers.size());
  // Each marker pair is split into the sample taken before and the sample taken after, and both
  // lists keep the marker order.
  for (const SampleMarker& marker : tile.markers) {
    code.before.push_back(marker[0]);
    code.after.push_back(marker[1]);
  }
  code.start_sample = tile.sample_address;
  // The second word of the whole-graph pair; the buffer is 8-aligned and
  // lies below 0xe7bb0, so this cannot overflow.
  if (whole_graph) code.end_sample = tile.sample_address + 4;
  code.storage_tensor = storage;
  return code;
}

// What step 9 builds from the prepared tiles, besides the allocations it
// appends to the graph.
struct ProfilePlans {
  std::vector<static_codegen::ProfileCode> codes;
  ipu_package::Binding binding;
  std::vector<ProfileTileLayout> layouts;
};

// prepared is indexed in step with programs, which supply the logical tile of each entry. Buffers
// lie back to back in the output: tiles of 64 and 32 bytes get host offsets 0 and 64, and the
// binding shape becomes {24} words.
ProfilePlans record_sample_buffers(ExecutableGraph& graph, std::vector<PreparedProfileTile> prepared,
                                   std::span<const ipu_compiler::LoweredTileProgram> programs,
                                   ipu_compiler::TensorId first, bool whole_graph) {
  ProfilePlans plans;
  plans.binding.name = std::string(kProfileOutputBinding);
  plans.binding.element_type = "u32";
  std::uint64_t offset = 0;
  for (std::size_t index = 0; index < prepared.size(); ++index) {
    PreparedProfileTile& tile = prepared[index];
    const std::uint16_t logical = programs[index].tile;
    const ipu_compiler::TensorId tensor = profile_tensor_of(first, logical);
    // Live from 0 to kOpenEnd, so the buffer's allocation spans the whole schedule.
    graph.schedule.allocations.push(ipu_compiler::AllocationRecord{.kind = ipu_compiler::AllocationKind::home(),
                                                                   .tensor = tensor,
                                                                   .tile = logical,
                                                                   .address = tile.sample_address,
                                                                   .bytes = tile.sample_bytes,
                                                                   .live_from = 0,
                                                                   .live_until = ipu_compiler::kOpenEnd});
    plans.codes.push_back(profile_code(tile, tensor, whole_graph));
    plans.binding.slices.push_back({offset, tile.sample_bytes, tile.physical_tile, tile.sample_address});
    plans.layouts.push_back(ProfileTileLayout{
        .steps = std::move(tile.steps), .offset = offset, .tile = tile.physical_tile, .boundary = !whole_graph});
    offset += tile.sample_bytes;
  }
  // The total byte count divided by 4 must fit in 32 bits; otherwise the integer conversion error
  // is thrown.
  const std::optional<std::uint32_t> words = ipu_common::checked_cast<std::uint32_t>(offset / 4);
  if (!words) throw RuntimeError::integer_conversion();
  plans.binding.shape = {*words};
  return plans;
}

}  // namespace

// Same as the _with_regions variant, with no semantic profile regions.
ProfiledApplication package_graph_repeated_with_templates_profiled_with(
    const ExecutableGraph& graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    ProfileGranularity granularity, std::uint32_t invocations) {
  return package_graph_repeated_with_templates_profiled_with_regions(graph, objects, regions, {}, granularity,
                                                                     invocations);
}

ProfiledApplication package_graph_repeated_with_templates_profiled_with_regions(
    const ExecutableGraph& graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    std::span<const SemanticProfileRegion> profile_regions, ProfileGranularity granularity,
    std::uint32_t invocations) {
  // Zero invocations is rejected before any work is done; this path always sets
  // boundary_samples_only to false.
  if (invocations == 0) fail("profiled graph invocation count must be nonzero");
  const ProfileOptions options{.granularity = granularity,
                               .regions = {profile_regions.begin(), profile_regions.end()},
                               .boundary_samples_only = false};
  return package_graph_with_profile_options(graph, objects, options, regions, invocations);
}

ProfiledGraph prepare_profiled_graph(const ExecutableGraph& graph, const ProfileOptions& options) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  // The caller's graph is copied, and every change below touches only out.graph.
  ProfiledGraph out{.graph = graph};
  ExecutableGraph& copy = out.graph;
  normalize_provisional_memory_layout(copy, topology);

  // Only graph granularity without boundary-only samples counts as whole-graph and uses the
  // codegen lowering. Every other case uses the profiling lowering, and profiling_lowering records
  // which one ran.
  const bool whole_graph = options.granularity == ProfileGranularity::Graph && !options.boundary_samples_only;
  out.profiling_lowering = !whole_graph;
  const Clock::time_point lowering_started = Clock::now();
  out.programs = whole_graph ? ipu_compiler::lower_tile_programs_for_codegen(copy.schedule, topology)
                             : ipu_compiler::lower_tile_programs(copy.schedule, topology);
  const Clock::time_point lowered = Clock::now();

  // Taken before the profile binding is appended, so the samples start after all of the caller's
  // outputs.
  out.layout.output_offset = profile_output_offset(copy.outputs);
  const ipu_compiler::TensorId first = first_profile_tensor(copy.schedule.allocations);
  // The occupied intervals inside the sample window are collected before any sample buffer is
  // recorded, so preparation works around the caller's allocations only.
  const std::vector<ipu_compiler::OccupiedIntervals> occupied =
      copy.schedule.allocations.all_occupied_intervals_by_tile(copy.schedule.tile_count,
                                                               kProfileSampleWindowStart, kProfileSampleWindowEnd);
  const ProfilePreparationInputs inputs{
      .options = options,
      .whole_graph = whole_graph,
      .schedule = copy.schedule,
      .occupied = occupied,
      .sample_arena = {kProfileSampleWindowStart, kProfileSampleWindowEnd, true},
      .topology = topology,
  };
  std::vector<PreparedProfileTile> prepared = prepare_profile_tiles(inputs, out.programs);
  const std::uint64_t tiles = prepared.size();
  ipu_common::log::info(kTarget, "prepared all-tile profile layout",
                        {{"tile_lowering_ms", milliseconds(lowered - lowering_started)},
                         {"profile_layout_ms", milliseconds(Clock::now() - lowered)},
                         {"tiles", tiles}});

  // Appends one allocation per tile to the copy's schedule; the profile binding then becomes the
  // last output.
  ProfilePlans plans = record_sample_buffers(copy, std::move(prepared), out.programs, first, whole_graph);
  copy.outputs.push_back(std::move(plans.binding));
  out.codes = std::move(plans.codes);
  out.layout.tiles = std::move(plans.layouts);
  return out;
}

ProfiledApplication package_graph_with_profile_options(const ExecutableGraph& graph, DeviceObjects objects,
                                                       const ProfileOptions& options,
                                                       std::span<const StaticTemplateRegion> regions,
                                                       std::uint32_t invocations) {
  // The profiled graph and its programs are moved into packaging, while the layout is kept and
  // returned with the application.
  ProfiledGraph profiled = prepare_profiled_graph(graph, options);
  PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(std::move(profiled.graph), objects, profiled.codes,
                                                std::move(profiled.programs), profiled.profiling_lowering,
                                                regions, invocations);
  return {std::move(packaged.application), std::move(profiled.layout)};
}

}  // namespace ipu_runtime

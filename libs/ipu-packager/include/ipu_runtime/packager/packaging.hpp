// The graph packager's entry points: the run program hands over a finished
// executable graph with the compiled device objects and receives the
// application. The owned entry points take the graph and package it in
// attempts, restarting after every memory relayout with the moved graph; the
// placement state that carries code sizes and placements from one attempt
// to the next lives for one packaging run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/memory_profile.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/relayout_loop.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

// Device objects as the tile toolchain writes them (ELF object bytes).
using DeviceObjects = std::span<const std::vector<std::uint8_t>>;

// The run program's entry point. RuntimeError "graph invocation count must
// be nonzero" for 0 invocations, before anything else.
ipu_package::Application package_graph_repeated_with_templates_owned(
    ExecutableGraph graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    std::uint32_t invocations);

// As above, with the allocator memory profile of the graph as finally laid
// out (after the last relayout).
std::pair<ipu_package::Application, ipu_package::memory_profile::MemoryProfile>
package_graph_repeated_with_templates_owned_and_memory_profile(ExecutableGraph graph, DeviceObjects objects,
                                                               std::span<const StaticTemplateRegion> regions,
                                                               std::uint32_t invocations);

// The packaging loop: normalises the provisional memory layout, then runs
// attempts until one packages the graph, and returns the application with
// the graph it was packaged from. Lowered programs, when given, go to the
// first attempt only, and are dropped when normalisation changed the layout
// (RuntimeError "profile programs were lowered before provisional memory
// normalization" when profile codes came with them). Errors of attempts
// other than relayouts pass through unchanged.
PackagedGraph package_graph_impl_owned_with_final_graph(
    ExecutableGraph graph, DeviceObjects objects, std::span<const static_codegen::ProfileCode> profile_codes,
    std::optional<LoweredPrograms> lowered_programs, bool profiling_lowering,
    std::span<const StaticTemplateRegion> regions, std::uint32_t invocations);

}  // namespace ipu_runtime

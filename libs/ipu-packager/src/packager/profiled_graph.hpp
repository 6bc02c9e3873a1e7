// The graph copy that profiled packaging hands to the packaging loop: the
// caller's graph, normalised and lowered, with a sample buffer allocated on
// every tile and the "runtime-profile" output binding, together with the
// per-tile sampling plans and the layout the run program decodes the samples
// with. package_graph_with_profile_options builds it, then packages it.
#pragma once

#include <vector>

#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/relayout_loop.hpp"
#include "ipu_runtime/profile/profile_layout.hpp"
#include "ipu_runtime/profile/profile_preparation.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace ipu_runtime {

struct ProfiledGraph {
  ExecutableGraph graph;
  LoweredPrograms programs;  // lowered from `graph` before the sample buffers were added
  std::vector<static_codegen::ProfileCode> codes;  // one per program
  ProfileLayout layout;
  bool profiling_lowering = false;  // the programs carry idle markers
};

// Everything of package_graph_with_profile_options before the packaging
// loop, with the same errors and the "prepared all-tile profile layout" event.
ProfiledGraph prepare_profiled_graph(const ExecutableGraph& graph, const ProfileOptions& options);

}  // namespace ipu_runtime

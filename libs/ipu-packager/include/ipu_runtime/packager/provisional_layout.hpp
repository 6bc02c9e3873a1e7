// Provisional memory layout normalisation: the packaging loop and the
// profiled packaging run it once before their first attempt. A valid tensor
// layout from the planners is accepted as it is; an invalid one (live tensors
// overlapping) is repaired by compacting the allocations, resident ones
// included, when the graph has a memory policy.
#pragma once

#include <cstdint>
#include <string_view>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"

namespace ipu_runtime {

// The label of the compaction that repairs a provisional layout.
inline constexpr std::string_view kProvisionalPlacementLabel = "provisional graph placement";

// The number of tensors moved (0 for a valid layout, which is left alone).
// Throws the allocation validation's CompileError when the layout is invalid
// and cannot be repaired (no memory policy, a schedule whose tile count is
// not the topology's, or still invalid after compaction), and the errors of
// the lowering and of compaction.
std::uint64_t normalize_provisional_memory_layout(ExecutableGraph& graph,
                                                  const ipu_exchange::Topology& topology);

}  // namespace ipu_runtime

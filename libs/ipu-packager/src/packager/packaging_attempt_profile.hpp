// The profiled attempt's sampling plans against the graph as it lies now: a
// relayout may have moved a tile's sample buffer (it is an allocation of the
// graph like any other), so every attempt rebases each tile's sample
// addresses on the current Home allocation of its storage tensor.
#pragma once

#include <span>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace ipu_runtime {

// One code per program (RuntimeError "profile layout tile count differs from
// schedule" otherwise), each with its sample addresses moved by the distance
// its storage tensor's Home record on the program's tile lies from the code's
// start sample. A code naming no storage tensor is kept as given. Throws
// "profile storage tensor {t} is not allocated on tile {tile}" or "relocated
// profile counter address overflow".
std::vector<static_codegen::ProfileCode> rebase_profile_codes(
    const ExecutableGraph& graph, std::span<const ipu_compiler::LoweredTileProgram> programs,
    std::span<const static_codegen::ProfileCode> codes);

}  // namespace ipu_runtime

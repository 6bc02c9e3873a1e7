// The packaging loop: attempts run one after another on the calling thread;
// an attempt that had to move tensors returns a relayout whose graph becomes
// the next attempt's, every other error leaves the loop unchanged. The graph
// is moved between the loop, the attempt and the relayout, never copied, and
// lowered programs supplied by the caller reach the first attempt only. Used
// by the packaging entry points, which bind the attempt to the placement
// state they own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/relayout_guard.hpp"

namespace ipu_runtime {

// A packaged application with the graph exactly as it was packaged.
struct PackagedGraph {
  ipu_package::Application application;
  ExecutableGraph graph;
};

using LoweredPrograms = std::vector<ipu_compiler::LoweredTileProgram>;

// What the loop hands to one attempt.
struct PackagingAttemptInput {
  std::uint32_t attempt = 1;  // 1 for the first
  ExecutableGraph graph;
  // Present for the first attempt only, and only when the caller gave them.
  std::optional<LoweredPrograms> lowered_programs;
};

using PackagingAttempt = std::function<PackageOutcome<PackagedGraph>(PackagingAttemptInput)>;

// A fingerprint of what the loop carries between attempts besides the graph
// (the executable placement state); the relayout guard compares it.
using CarriedStateSignature = std::function<std::uint64_t()>;

// Runs attempts until one packages the graph. Logs INFO "completed graph
// packaging attempt" or "restarting graph packaging after memory relayout"
// with `attempt` and `elapsed_ms` after each. Errors of an attempt pass
// through unchanged; the relayout guard stops a loop that does not settle.
PackagedGraph run_relayout_loop(ExecutableGraph graph, std::optional<LoweredPrograms> lowered_programs,
                                const PackagingAttempt& attempt,
                                const CarriedStateSignature& carried_state = {},
                                std::uint32_t maximum_attempts = kMaximumPackagingAttempts);

}  // namespace ipu_runtime

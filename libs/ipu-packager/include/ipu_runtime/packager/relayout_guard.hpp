// The relayout guard of the packaging loop: a relayout restarts packaging
// with a moved graph, and nothing in the relayouts themselves promises that
// the restarts end (moving tensors for code and then for the static runtime
// can move them back and forth). The guard stops the loop with an error naming
// the last relayout when an attempt carries back a graph and carried state
// that an earlier relayout of the same kind already carried (a cycle: the
// attempts are deterministic), or when the attempt bound is reached.
#pragma once

#include <cstdint>
#include <tuple>

#include <absl/container/flat_hash_set.h>

#include "ipu_runtime/graph/executable_graph.hpp"

namespace ipu_runtime {

// The most attempts one packaging run makes before it gives up.
inline constexpr std::uint32_t kMaximumPackagingAttempts = 64;

// A fingerprint of where every tensor lies: the allocation records in store
// order (tensor, tile, address, bytes). Two graphs with equal fingerprints
// are, for packaging, the same layout.
std::uint64_t graph_layout_signature(const ExecutableGraph& graph);

class RelayoutGuard {
 public:
  explicit RelayoutGuard(std::uint32_t maximum_attempts = kMaximumPackagingAttempts);

  // Admits the restart after `attempt` (1 for the first) ended with
  // `relayout`; `carried_state` fingerprints what the loop keeps besides the
  // graph. Throws a RuntimeError when the bound is reached or the restart
  // would repeat an earlier one.
  void admit(std::uint32_t attempt, const PackageRelayout& relayout, std::uint64_t carried_state);

 private:
  std::uint32_t maximum_attempts_;
  absl::flat_hash_set<std::tuple<RelayoutKind, std::uint64_t, std::uint64_t>> seen_;
};

}  // namespace ipu_runtime

/*
 * Stops packaging relayouts that do not converge. A 64-bit splitmix-based hash of every allocation
 * record fingerprints a layout. The guard fails when the attempt number reaches the limit, or when
 * the same relayout kind, layout signature and carried state come back a second time.
 */
#include "ipu_runtime/packager/relayout_guard.hpp"

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// splitmix64 finaliser: a well-spread mix of one 64-bit word.
std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The value is mixed before it is folded in, and the order of calls changes the result, so records
// hash in their stored order.
std::uint64_t combine(std::uint64_t seed, std::uint64_t value) noexcept { return mix(seed ^ mix(value)); }

}  // namespace

std::uint64_t graph_layout_signature(const ExecutableGraph& graph) {
  std::uint64_t signature = graph.schedule.allocations.size();
  for (const ipu_compiler::AllocationRecord& record : graph.schedule.allocations.records()) {
    signature = combine(signature, record.tensor.value);
    // Tile and address share one word so that both affect the hash in a single combine.
    signature = combine(signature, (std::uint64_t{record.tile} << 32) | record.address);
    signature = combine(signature, record.bytes);
  }
  return signature;
}

RelayoutGuard::RelayoutGuard(std::uint32_t maximum_attempts) : maximum_attempts_(maximum_attempts) {}

void RelayoutGuard::admit(std::uint32_t attempt, const PackageRelayout& relayout,
                          std::uint64_t carried_state) {
  const std::string_view kind = relayout_kind_name(relayout.kind());
  // The limit is checked first. The loop numbers attempts from 1, so with maximum_attempts 3,
  // relayouts after attempts 1 and 2 are admitted and a relayout after attempt 3 fails.
  if (attempt >= maximum_attempts_) {
    fail("graph packaging found no final memory layout in {} attempts (last relayout: {})", attempt, kind);
  }
  // The second member of the emplace result is false when the triple is already in seen_, which
  // means the relayout repeats an earlier one.
  if (!seen_.emplace(relayout.kind(), graph_layout_signature(relayout.graph()), carried_state).second) {
    fail("graph packaging relayout made no progress in attempt {}: the {} relayout repeats an earlier layout",
         attempt, kind);
  }
}

}  // namespace ipu_runtime

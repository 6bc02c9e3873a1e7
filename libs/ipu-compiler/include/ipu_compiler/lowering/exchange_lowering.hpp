// Exchange lowering: every exchange phase of a schedule becomes cycle-exact
// exchange plans, one per tile taking part, with source and destination
// addresses resolved through the allocation index. Phases with the same
// resolved transfers are lowered once per call. Used by the tile-program
// lowering (tile_program.hpp) and by the graph packager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>

#include "ipu_compiler/core/allocation_index.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_exchange/words.hpp"

namespace ipu_compiler {

// A finished exchange word list, shared between the lowered phases that use it.
using ExchangeWords = std::shared_ptr<const std::vector<std::uint32_t>>;

// The finished plans of one epoch: logical tile -> words. Immutable once
// built, and shared by every phase served from the phase cache.
using ExchangePrograms = absl::btree_map<std::uint16_t, ExchangeWords>;

struct ExchangeCost {
  std::uint64_t cycles = 0;    // phase length; every plan of the phase is extended to it
  std::uint64_t words = 0;     // sum over groups of bytes / 4
  std::uint32_t launches = 0;  // 1 when the phase has at least one group

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

// One multicast group as lowered (recorded only on request).
struct LoweredExchangeGroup {
  std::vector<std::uint16_t> destinations;               // ascending
  std::vector<ipu_exchange::NineWordProgram> receivers;  // same order, addresses patched
  TensorId tensor{};
  std::uint32_t bytes = 0;
  ipu_exchange::NineWordProgram sender{};  // address patched
  std::uint16_t source = 0;

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // empty unless groups are recorded
  // Each participating tile's finished plan, all of the same length in cycles.
  std::shared_ptr<const ExchangePrograms> programs = std::make_shared<const ExchangePrograms>();
  ExchangeCost cost;
};

struct LoweredExchangePhase {
  std::vector<LoweredExchangeEpoch> epochs;  // empty when the phase moves nothing, else one
  std::size_t phase = 0;                     // index of the phase in the schedule
  ExchangeCost cost;
};

// Checks the transfers of one exchange phase: distinct endpoints, non-zero
// sizes, word-aligned direct staging addresses that do not overlap on a tile,
// at most one send of a tensor to a tile.
void validate_transfers(std::span<const Transfer> transfers);

// Lowers every exchange phase of the schedule, in schedule order. With
// `record_groups` the lowered groups are kept in each epoch and no phase is
// served from the cache. Throws CompileError.
std::vector<LoweredExchangePhase> lower_exchanges_with_index(const Schedule& schedule,
                                                             const ipu_exchange::Topology& topology,
                                                             const AllocationIndex& index,
                                                             bool record_groups);

}  // namespace ipu_compiler

// Exchange grouping and wave order: one exchange phase's transfers, resolved to
// SRAM addresses, are cut into pieces the encoder can send, merged into
// multicast groups, coloured so that groups sharing a tile never run together,
// and ordered into waves so that data relayed inside the phase arrives before
// it is sent on. Used by the exchange lowering (exchange_lowering.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include "ipu_compiler/core/tensor_id.hpp"
#include "ipu_compiler/core/transfer.hpp"

namespace ipu_compiler {

// One transfer of an exchange phase with its SRAM addresses resolved.
struct ResolvedTransfer {
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;

  friend bool operator==(const ResolvedTransfer&, const ResolvedTransfer&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ResolvedTransfer& t) {
    return H::combine(std::move(h), t.bytes, t.source_address, t.destination_address, t.source_tile,
                      t.destination_tile);
  }
};

// A copy of a tensor held on a tile: the key of the set of tensors available
// for sending inside one phase.
struct TensorOnTile {
  TensorId tensor{};
  std::uint16_t tile = 0;

  friend bool operator==(const TensorOnTile&, const TensorOnTile&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TensorOnTile& k) {
    return H::combine(std::move(h), k.tensor, k.tile);
  }
};

using TensorOnTileSet = absl::flat_hash_set<TensorOnTile>;

// One multicast group: one piece of a tensor sent from one tile to one or more
// receivers.
struct PendingGroup {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  // (tile, address)
  TensorId tensor{};
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::uint16_t source_tile = 0;

  friend bool operator==(const PendingGroup&, const PendingGroup&) = default;
};

// Groups that share no tile; the groups of one wave run at the same time.
using ExchangeWave = std::vector<PendingGroup>;

// Cuts and groups the transfers (step 1 and 2): pieces of at most
// tile_memory::kMaxTransferBytes, merged by (source tile, tensor, source address,
// length); destinations of multi-receiver groups sorted by tile with repeated
// tiles dropped. `transfers` and `resolved` run in parallel and must be
// equally long (anything else stops the run). Groups are
// returned in creation order.
std::vector<PendingGroup> group_exchange_pieces(std::span<const Transfer> transfers,
                                                std::span<const ResolvedTransfer> resolved);

// Colours the conflict graph of the groups (groups sharing any tile conflict)
// by saturation first, then degree, then lowest source tile, then lowest
// tensor, then highest group number; each group gets the smallest colour its
// coloured neighbours leave free. Returns one colour per group. Tiles must be
// below `tile_limit`.
std::vector<std::uint32_t> colour_exchange_groups(std::span<const PendingGroup> groups,
                                                  std::size_t tile_limit);

// Whether a tensor is on a tile when the phase starts: a copy staged there by
// an earlier exchange phase and still live, or a home (or a view of one) live
// at the phase.
using HeldAtPhaseStart = absl::FunctionRef<bool(TensorId, std::uint16_t)>;

// The whole step for exchange phase `phase`: splits, groups, colours and
// orders the colour classes into waves. A class becomes the next wave once
// every group's source data is on its source tile: held there when the phase
// starts, or delivered by an earlier wave.
std::vector<ExchangeWave> order_exchange_waves(std::size_t phase, std::span<const Transfer> transfers,
                                               std::span<const ResolvedTransfer> resolved,
                                               std::size_t topology_length, HeldAtPhaseStart held);

}  // namespace ipu_compiler

// Host binding collection and transfer batching: the three host binding lists
// of a graph (weights, inputs, outputs) cut into chunks of at most 4096 bytes,
// then dealt into batches in which every tile moves at most one packet. Each
// batch is one host phase on the device side (StaticHostPhase) and one run of
// host call transfers on the host side. The static host layout calls both once
// per list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_package/binding.hpp"
#include "ipu_package/host_exchange.hpp"

namespace ipu_runtime {

enum class HostTransferDirection : std::uint8_t {
  ToTile = 0,  // the host writes tile memory (weights and inputs)
  ToHost = 1,  // the host reads tile memory (outputs)
};

// "ToTile" or "ToHost".
std::string_view debug_string(HostTransferDirection direction) noexcept;
std::ostream& operator<<(std::ostream& out, HostTransferDirection direction);

// One piece of a binding slice, at most one host slot long.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t bytes = 0;  // 1..=4096
  std::uint16_t physical_tile = 0;
  HostTransferDirection direction = HostTransferDirection::ToTile;
  // First byte in the host data buffer of the chunk's list (all bindings of
  // the list one after another).
  std::uint64_t data_offset = 0;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// One host packet as the tile sees it.
struct StaticHostTransfer {
  // Present when the packet lands in the staging range and the tile then
  // copies it here (where the data belongs).
  std::optional<std::uint32_t> copy_destination;
  // Where the packet lands (ToTile) or is read from (ToHost).
  std::uint32_t tile_address = 0;
  // 4096 x (slot + 1): page 0 of the host exchange comes first.
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint16_t physical_tile = 0;
  HostTransferDirection direction = HostTransferDirection::ToTile;

  friend bool operator==(const StaticHostTransfer&, const StaticHostTransfer&) = default;
};

// One batch on the device side: at most one transfer per physical tile, in
// ascending physical tile order (the per-tile host plans rely on the order).
struct StaticHostPhase {
  std::vector<StaticHostTransfer> transfers;

  friend bool operator==(const StaticHostPhase&, const StaticHostPhase&) = default;
};

// Physical tile -> host buffer slot; slots 0, 1, 2, ... in ascending tile
// order, slot s owning bytes 4096 x s .. 4096 x (s + 1) of the data page.
using TileSlotMap = std::map<std::uint16_t, std::uint32_t>;

// The batches of one binding list.
struct HostTransferBatches {
  std::vector<StaticHostPhase> phases;               // one per batch
  std::vector<ipu_package::HostTransfer> transfers;  // all batches, in order
  std::vector<std::uint32_t> batch_ends;             // running transfer counts

  friend bool operator==(const HostTransferBatches&, const HostTransferBatches&) = default;
};

// Cuts every slice of the bindings (in order) into chunks of at most 4096
// bytes that advance in tile memory and in the host buffer together. The
// bindings lie back to back in the host buffer starting at `data_base`, each
// taking the largest end of its slices; `data_base` is advanced past each
// completed binding (on failure it holds the size up to the last completed
// one). Throws RuntimeError: the conversion error for a slice of 2^32 bytes or
// more or a tile above 65535, "host transfer tile range overflow", "host
// transfer file range overflow", "host binding size overflow", "host binding
// file range overflow".
std::vector<HostTransferChunk> collect_host_bindings(std::span<const ipu_package::Binding> bindings,
                                                     HostTransferDirection direction,
                                                     std::uint64_t& data_base);

// Deals the chunks of one list into batches: batch k holds the k-th chunk of
// every tile that has more than k, tiles ascending. Throws RuntimeError: "host
// transfer tile has no buffer slot", "host buffer slot offset overflow", "host
// packet offset overflow", or the conversion error for a transfer count beyond
// 32 bits.
HostTransferBatches batch_host_transfers(std::vector<HostTransferChunk> chunks, const TileSlotMap& slots);

}  // namespace ipu_runtime

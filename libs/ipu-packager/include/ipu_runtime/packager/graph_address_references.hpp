// GraphAddressReferences: every address of an executable graph that points
// into storage compaction is about to move (direct staging addresses of
// exchange transfers, initial buffers, host binding slices), captured as
// (owner allocation, offset) against the old layout, and the step that writes
// the new addresses into the graph and its allocation store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "ipu_exchange/topology.hpp"
#include "ipu_package/binding.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/allocation_address_plan.hpp"
#include "ipu_runtime/packager/allocation_reference_index.hpp"

namespace ipu_runtime {

// Physical tile number (as host binding slices name it) -> logical tile.
using PhysicalTileMap = absl::flat_hash_map<std::uint32_t, std::uint16_t>;

PhysicalTileMap physical_to_logical_tiles(const ipu_exchange::Topology& topology);

// The bytes an initial buffer of `word_count` words spans: the
// integer-conversion error above 0xffffffff words, "initial buffer size
// overflow" above 0x3fffffff.
std::uint32_t initial_buffer_span_bytes(std::size_t word_count);

struct ExchangeDestinationReference {
  std::size_t phase = 0;
  std::size_t transfer = 0;  // within the phase
  std::size_t owner = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const ExchangeDestinationReference&, const ExchangeDestinationReference&) = default;
};

struct InitialBufferReference {
  std::size_t buffer = 0;
  std::size_t owner = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const InitialBufferReference&, const InitialBufferReference&) = default;
};

struct BindingSliceReference {
  std::size_t binding = 0;
  std::size_t slice = 0;
  std::size_t owner = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const BindingSliceReference&, const BindingSliceReference&) = default;
};

using BindingSliceReferences = std::vector<BindingSliceReference>;

// Only references whose owner moves are recorded.
struct GraphAddressReferences {
  std::vector<ExchangeDestinationReference> exchange_destinations;
  std::vector<InitialBufferReference> initial_buffers;
  BindingSliceReferences weights;             // earliest-living owner
  BindingSliceReferences inputs;              // earliest-living owner
  BindingSliceReferences diagnostic_outputs;  // latest-living owner
  BindingSliceReferences outputs;             // latest-living owner

  // Reads the graph only; throws RuntimeError at the first address it cannot
  // place (an address in moved storage without an owner, an ambiguous owner,
  // a span or size that overflows, a slice on a tile outside `tiles`).
  static GraphAddressReferences capture(const ExecutableGraph& graph, const AllocationReferenceIndex& index,
                                        const AllocationAddressPlan& plan, const PhysicalTileMap& tiles);
  static BindingSliceReferences capture_bindings(std::span<const ipu_package::Binding> bindings, bool latest,
                                                 const AllocationReferenceIndex& index,
                                                 const AllocationAddressPlan& plan,
                                                 const PhysicalTileMap& tiles);

  // Writes final[owner] + offset into every captured reference, then every
  // allocation's final address into the store. Throws "relocated transfer
  // phase changed kind" or "relocated allocation reference overflows"; every
  // new address is computed and checked before the first write, so an error
  // leaves the graph untouched.
  void apply(ExecutableGraph& graph, std::span<const std::uint32_t> final_addresses) const;
  static void apply_bindings(std::span<ipu_package::Binding> bindings,
                             const BindingSliceReferences& references,
                             std::span<const std::uint32_t> final_addresses);
};

}  // namespace ipu_runtime

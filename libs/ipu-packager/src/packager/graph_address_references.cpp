/*
 * Records which graph addresses point into allocations that the plan moves, and rewrites them once
 * the final allocation addresses are known. capture scans the staging addresses of exchange
 * transfers (phases run in parallel), the initial buffers and the four host binding lists. For
 * each address it looks up an owning allocation through the index and keeps the owner and offset
 * only when that owner moves; an unowned address that overlaps moved storage is an error. apply
 * computes every relocated address before writing staging addresses, buffer addresses and binding
 * slices, and it updates the allocation records last.
 */
#include "ipu_runtime/packager/graph_address_references.hpp"

#include <cstdint>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;

// An owner moves when its planned final address differs from the address recorded in the index;
// references to owners that stay put are not kept.
bool owner_moves(const AllocationReferenceIndex& index, const AllocationAddressPlan& plan,
                 const AllocationOwner& owner) {
  return plan.final_addresses()[owner.allocation] != index.records()[owner.allocation].address;
}

// The references of one exchange phase's direct staging addresses.
void capture_phase_destinations(const ipu_compiler::Phase::Exchange& exchange, std::size_t k,
                                const AllocationReferenceIndex& index, const AllocationAddressPlan& plan,
                                std::vector<ExchangeDestinationReference>& out) {
  // The candidate list is reused across transfers and cleared before each one.
  std::vector<std::size_t> candidates;
  for (std::size_t j = 0; j < exchange.transfers.size(); ++j) {
    const ipu_compiler::Transfer& transfer = exchange.transfers[j];
    // A transfer without a staging address has nothing to relocate.
    if (!transfer.staging) continue;
    const std::uint32_t d = *transfer.staging;
    const std::optional<std::uint32_t> end = ipu_common::checked_add(d, transfer.bytes);
    if (!end) fail("transfer destination span overflow");
    // The receiving allocation may come alive only in the phase after the
    // exchange.
    candidates.clear();
    for (std::size_t i : index.records_of(transfer.tensor, transfer.destination)) {
      const AllocationRecord& r = index.records()[i];
      // A candidate must cover the whole staging span: a record spanning 0x100..0x140 covers
      // d=0x120 with 0x20 bytes but not with 0x28 bytes.
      if (r.address <= d && r.end() >= *end && (r.is_live_at(k) || r.is_live_at(k + 1)))
        candidates.push_back(i);
    }
    // When no owner is selected, the transfer is an error only if its span touches storage the
    // plan moves.
    if (const std::optional<AllocationOwner> owner = index.select_owner(candidates, d)) {
      // The phase index k and the transfer index j locate the staging field again in apply.
      if (owner_moves(index, plan, *owner)) out.push_back({k, j, owner->allocation, owner->offset});
    } else if (plan.moved_overlap(transfer.destination, d, transfer.bytes)) {
      fail(
          "exchange destination for tensor {} at phase {} overlaps moved storage but has no allocation "
          "owner",
          transfer.tensor, k);
    }
  }
}

// Phase by phase on the pool, collected in phase order; the error of the
// first failing phase wins.
void capture_exchange_destinations(const ExecutableGraph& graph, const AllocationReferenceIndex& index,
                                   const AllocationAddressPlan& plan,
                                   std::vector<ExchangeDestinationReference>& out) {
  const std::vector<ipu_compiler::Phase>& phases = graph.schedule.phases;
  std::vector<std::vector<ExchangeDestinationReference>> per_phase =
      ipu_common::parallel_map_ordered(phases.size(), [&](std::size_t k) {
        std::vector<ExchangeDestinationReference> found;
        if (const ipu_compiler::Phase::Exchange* exchange = phases[k].if_exchange())
          capture_phase_destinations(*exchange, k, index, plan, found);
        return found;
      });
  // Totals are summed first so that out grows with a single reservation.
  std::size_t total = 0;
  for (const auto& phase : per_phase) total += phase.size();
  out.reserve(out.size() + total);
  for (const auto& phase : per_phase) out.insert(out.end(), phase.begin(), phase.end());
}

void capture_initial_buffers(const ExecutableGraph& graph, const AllocationReferenceIndex& index,
                             const AllocationAddressPlan& plan, std::vector<InitialBufferReference>& out) {
  for (std::size_t i = 0; i < graph.initial_buffers.size(); ++i) {
    const InitialBuffer& buffer = graph.initial_buffers[i];
    const std::uint32_t bytes = initial_buffer_span_bytes(buffer.words.size());
    // Zero-word buffers span no bytes and have no owner to look up.
    if (bytes == 0) continue;
    if (const std::optional<AllocationOwner> owner =
            index.boundary(buffer.tile, buffer.address, bytes, false)) {
      if (owner_moves(index, plan, *owner)) out.push_back({i, owner->allocation, owner->offset});
    } else if (plan.moved_overlap(buffer.tile, buffer.address, bytes)) {
      fail("initial buffer {} overlaps moved storage but has no allocation owner", i);
    }
  }
}

// final[owner] + offset, or the overflow error.
std::uint32_t relocated(std::span<const std::uint32_t> final_addresses, std::size_t owner,
                        std::uint32_t offset) {
  // An owner index beyond the plan goes to fatal, while an overflowing sum is reported through
  // fail.
  if (owner >= final_addresses.size())
    ipu_common::fatal("relocated reference names an allocation outside the plan");
  const std::optional<std::uint32_t> address = ipu_common::checked_add(final_addresses[owner], offset);
  if (!address) fail("relocated allocation reference overflows");
  return *address;
}

// Every new address of a reference list, checked before anything is written.
template <typename Reference>
std::vector<std::uint32_t> relocated_all(const std::vector<Reference>& references,
                                         std::span<const std::uint32_t> final_addresses) {
  std::vector<std::uint32_t> out;
  out.reserve(references.size());
  for (const Reference& r : references) out.push_back(relocated(final_addresses, r.owner, r.offset));
  return out;
}

ipu_package::HostSlice& slice_of(std::span<ipu_package::Binding> bindings, const BindingSliceReference& r) {
  // Both the binding index and the slice index are bounds-checked before the slice is returned by
  // reference.
  if (r.binding >= bindings.size() || r.slice >= bindings[r.binding].slices.size()) {
    ipu_common::fatal("relocated binding reference outside its binding list");
  }
  return bindings[r.binding].slices[r.slice];
}

}  // namespace

std::uint32_t initial_buffer_span_bytes(std::size_t word_count) {
  const auto words = narrow<std::uint32_t>(word_count);
  // 0x3fffffff is the largest word count whose byte size fits in 32 bits: 0x3fffffff * 4 =
  // 0xFFFFFFFC.
  if (words > 0x3fffffff) fail("initial buffer size overflow");
  return words * 4;
}

PhysicalTileMap physical_to_logical_tiles(const ipu_exchange::Topology& topology) {
  PhysicalTileMap tiles;
  const std::span<const std::uint16_t> ids = topology.physical_ids();
  tiles.reserve(ids.size());
  // The logical index is the position in physical_ids; ids {5, 3} map 5→0 and 3→1. If a physical
  // id repeats, emplace keeps its first logical index.
  for (std::size_t logical = 0; logical < ids.size(); ++logical) {
    tiles.emplace(ids[logical], static_cast<std::uint16_t>(logical));
  }
  return tiles;
}

GraphAddressReferences GraphAddressReferences::capture(const ExecutableGraph& graph,
                                                       const AllocationReferenceIndex& index,
                                                       const AllocationAddressPlan& plan,
                                                       const PhysicalTileMap& tiles) {
  GraphAddressReferences out;
  capture_exchange_destinations(graph, index, plan, out.exchange_destinations);
  capture_initial_buffers(graph, index, plan, out.initial_buffers);
  // The host writes weights and inputs before the graph runs and reads the
  // outputs after it.
  out.weights = capture_bindings(graph.weights, false, index, plan, tiles);
  out.inputs = capture_bindings(graph.inputs, false, index, plan, tiles);
  out.diagnostic_outputs = capture_bindings(graph.diagnostic_outputs, true, index, plan, tiles);
  out.outputs = capture_bindings(graph.outputs, true, index, plan, tiles);
  return out;
}

BindingSliceReferences GraphAddressReferences::capture_bindings(
    std::span<const ipu_package::Binding> bindings, bool latest, const AllocationReferenceIndex& index,
    const AllocationAddressPlan& plan, const PhysicalTileMap& tiles) {
  BindingSliceReferences out;
  for (std::size_t b = 0; b < bindings.size(); ++b) {
    const ipu_package::Binding& binding = bindings[b];
    for (std::size_t s = 0; s < binding.slices.size(); ++s) {
      const ipu_package::HostSlice& slice = binding.slices[s];
      // Allocation lookups use logical tiles, so the slice's physical tile is translated first; a
      // physical tile outside the topology fails.
      const auto tile = tiles.find(slice.physical_tile);
      if (tile == tiles.end()) fail("host binding references a physical tile outside the topology");
      const auto length = narrow<std::uint32_t>(slice.length);
      if (const std::optional<AllocationOwner> owner =
              index.boundary(tile->second, slice.tile_address, length, latest)) {
        if (owner_moves(index, plan, *owner)) out.push_back({b, s, owner->allocation, owner->offset});
      } else if (plan.moved_overlap(tile->second, slice.tile_address, length)) {
        fail("binding {} slice {} overlaps moved storage but has no allocation owner", binding.name, s);
      }
    }
  }
  return out;
}

void GraphAddressReferences::apply_bindings(std::span<ipu_package::Binding> bindings,
                                            const BindingSliceReferences& references,
                                            std::span<const std::uint32_t> final_addresses) {
  // All new addresses are computed before any slice is written, so an overflow leaves the bindings
  // untouched.
  const std::vector<std::uint32_t> addresses = relocated_all(references, final_addresses);
  for (std::size_t i = 0; i < references.size(); ++i)
    slice_of(bindings, references[i]).tile_address = addresses[i];
}

void GraphAddressReferences::apply(ExecutableGraph& graph,
                                   std::span<const std::uint32_t> final_addresses) const {
  // final_addresses is indexed by allocation and must hold exactly one entry per record.
  if (final_addresses.size() != graph.schedule.allocations.size()) {
    ipu_common::fatal("final allocation addresses do not match the allocation store");
  }
  // Check every reference first, so that an error leaves the graph as it was.
  for (const ExchangeDestinationReference& r : exchange_destinations) {
    // The phase must still exist and still be an exchange, because the write below goes through
    // exchange().
    if (r.phase >= graph.schedule.phases.size() || !graph.schedule.phases[r.phase].is_exchange()) {
      fail("relocated transfer phase changed kind");
    }
  }
  const std::vector<std::uint32_t> destinations = relocated_all(exchange_destinations, final_addresses);
  const std::vector<std::uint32_t> buffers = relocated_all(initial_buffers, final_addresses);
  // The binding lists are relocated here only to surface errors; the results are discarded, and
  // apply_bindings recomputes them.
  for (const BindingSliceReferences* list : {&weights, &inputs, &diagnostic_outputs, &outputs}) {
    relocated_all(*list, final_addresses);
  }

  for (std::size_t i = 0; i < exchange_destinations.size(); ++i) {
    const ExchangeDestinationReference& r = exchange_destinations[i];
    graph.schedule.phases[r.phase].exchange().transfers.at(r.transfer).staging = destinations[i];
  }
  for (std::size_t i = 0; i < initial_buffers.size(); ++i) {
    graph.initial_buffers.at(initial_buffers[i].buffer).address = buffers[i];
  }
  apply_bindings(graph.weights, weights, final_addresses);
  apply_bindings(graph.inputs, inputs, final_addresses);
  apply_bindings(graph.diagnostic_outputs, diagnostic_outputs, final_addresses);
  apply_bindings(graph.outputs, outputs, final_addresses);
  // Mutable access drops the store's lazy index.
  std::vector<AllocationRecord>& records = graph.schedule.allocations.records_mut();
  // The records are updated last, after every reference has been relocated against the same final
  // addresses.
  for (std::size_t i = 0; i < records.size(); ++i) records[i].address = final_addresses[i];
}

}  // namespace ipu_runtime

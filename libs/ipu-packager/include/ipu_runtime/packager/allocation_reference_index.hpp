// AllocationReferenceIndex: finds the allocation that owns an address of the
// graph (a transfer's staging address, an initial buffer, a host binding
// slice or an alias's source span) before compaction moves the allocations.
// Built once per compaction from the records as they stand before the move,
// tile by tile on the thread pool; the address plan and the captured graph
// references query it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_runtime {

// The allocation owning an address, and the address's offset inside it.
struct AllocationOwner {
  std::size_t allocation = 0;
  std::uint32_t offset = 0;

  friend bool operator==(const AllocationOwner&, const AllocationOwner&) = default;
};

// Queries answer none (std::nullopt), an owner, or throw RuntimeError.
class AllocationReferenceIndex {
 public:
  // `records` must outlive the index. Every Home record's tile is below
  // `tile_count` (the store is validated before compaction).
  AllocationReferenceIndex(std::span<const ipu_compiler::AllocationRecord> records, std::size_t tile_count);

  // The smallest candidate (then the latest live_from, then the lowest index)
  // owns `address`. Throws "address 0x{:x} has ambiguous allocation ownership"
  // when another candidate of the same size and live range lies elsewhere.
  std::optional<AllocationOwner> select_owner(std::vector<std::size_t> candidates,
                                              std::uint32_t address) const;

  // The owner among the tensor's records on the tile (any kind) whose extent
  // contains address..address + length and whose live range covers
  // from..until.
  std::optional<AllocationOwner> tensor_span(ipu_compiler::TensorId tensor, std::uint16_t tile,
                                             std::uint32_t address, std::uint32_t length, std::uint64_t from,
                                             std::uint64_t until) const;

  // The owner among the tile's Home records containing the range, restricted
  // to the latest-ending (latest) or the earliest-starting ones.
  std::optional<AllocationOwner> boundary(std::size_t tile, std::uint32_t address, std::uint32_t length,
                                          bool latest) const;

  std::span<const ipu_compiler::AllocationRecord> records() const noexcept { return records_; }
  std::size_t tile_count() const noexcept { return homes_by_tile_.size(); }
  // Indices of every record of the tensor on the tile, in store order.
  std::span<const std::size_t> records_of(ipu_compiler::TensorId tensor, std::uint16_t tile) const;

 private:
  // Per tile: Home indices sorted by (address, bytes, live_from), and the
  // running maximum of their extent ends along that order.
  std::vector<std::vector<std::size_t>> homes_by_tile_;
  std::vector<std::vector<std::uint32_t>> running_end_by_tile_;
  std::span<const ipu_compiler::AllocationRecord> records_;
  // Per tile (every tile a record names): the indices of its records sorted
  // by (tensor, index), with their tensors alongside for the search.
  std::vector<std::vector<std::size_t>> by_tile_;
  std::vector<std::vector<std::uint64_t>> tensors_by_tile_;
};

}  // namespace ipu_runtime

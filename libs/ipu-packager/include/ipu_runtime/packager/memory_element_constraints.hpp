// Memory-element constraints of kernel operands. The lowering resolves, per
// tile, which operand spans kernels touch, which must lie in interleaved
// memory and which pairs must not share an "ipu21" effective memory element.
// The packager merges those lists, derives from them what compaction must keep
// true when it moves allocations (RelocationMemoryConstraints), and validates
// the final layout against the elements that hold executable code and static
// runtime data.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/lowering/memory_constraints.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {

// A span of one allocation that must not share an effective memory element
// with another span.
struct MemoryElementRelation {
  enum Kind : std::uint32_t { OtherAllocation = 0, Fixed = 1 };

  std::uint32_t kind = OtherAllocation;
  // Offset inside the other allocation (OtherAllocation) or absolute address
  // (Fixed).
  std::uint32_t other_start = 0;
  std::uint32_t other_bytes = 0;
  std::size_t other_allocation = 0;  // OtherAllocation only
  std::uint32_t own_offset = 0;      // from the start of this allocation
  std::uint32_t own_bytes = 0;

  friend auto operator<=>(const MemoryElementRelation&, const MemoryElementRelation&) = default;
  friend bool operator==(const MemoryElementRelation&, const MemoryElementRelation&) = default;
};

// Two spans of one allocation that must lie in distinct elements, the one
// with the smaller (offset, bytes) first.
struct SelfSeparation {
  std::uint32_t first_offset = 0;
  std::uint32_t first_bytes = 0;
  std::uint32_t second_offset = 0;
  std::uint32_t second_bytes = 0;

  friend auto operator<=>(const SelfSeparation&, const SelfSeparation&) = default;
  friend bool operator==(const SelfSeparation&, const SelfSeparation&) = default;
};

// What compaction must keep true of the allocations kernels touch, keyed by
// allocation index (position in the allocation store's records).
struct RelocationMemoryConstraints {
  std::map<std::size_t, std::vector<MemoryElementRelation>> relations;  // sorted, distinct
  std::map<std::size_t, std::vector<SelfSeparation>> self_separations;  // sorted, distinct
  std::set<std::size_t> required_interleaved;
  // Largest end offset of any span resolved into the allocation (may pass
  // the allocation's bytes).
  std::map<std::size_t, std::uint32_t> accessed_extent;

  friend bool operator==(const RelocationMemoryConstraints&, const RelocationMemoryConstraints&) = default;
};

// Concatenates the per-tile lists in input order, then sorts each and strips
// exact duplicates.
ipu_compiler::ResolvedKernelMemoryConstraints merge_kernel_memory_constraints(
    std::vector<ipu_compiler::ResolvedKernelMemoryConstraints> per_tile);

// Where one operand span lies: a fixed address, or an offset inside an
// allocation.
struct FixedEndpoint {
  std::uint32_t address = 0;
  friend bool operator==(const FixedEndpoint&, const FixedEndpoint&) = default;
};
struct AllocationEndpoint {
  std::size_t allocation = 0;
  std::uint32_t offset = 0;
  friend bool operator==(const AllocationEndpoint&, const AllocationEndpoint&) = default;
};
using OperandEndpoint = std::variant<FixedEndpoint, AllocationEndpoint>;

// Resolves one span against the records and raises the allocation's
// accessed extent. Throws RuntimeError.
OperandEndpoint allocation_endpoint(std::span<const ipu_compiler::AllocationRecord> records,
                                    const ipu_compiler::ResolvedMemoryOperand& span,
                                    std::map<std::size_t, std::uint32_t>& accessed_extent);

// Throws RuntimeError at the first constraint the records cannot satisfy;
// nothing is returned then.
RelocationMemoryConstraints relocation_memory_constraints(
    std::span<const ipu_compiler::AllocationRecord> records,
    const ipu_compiler::ResolvedKernelMemoryConstraints& constraints);

// True when some effective memory element is touched by both spans. Throws
// RuntimeError "first/second kernel operand span is outside tile SRAM".
bool memory_spans_share_effective_element(std::uint32_t start_a, std::uint32_t bytes_a, std::uint32_t start_b,
                                          std::uint32_t bytes_b);

// The merged whole effective elements touched by `range`; empty when disabled
// or when the range is empty. Throws RuntimeError "executable memory range
// 0x{:x}..0x{:x} is outside tile SRAM".
AddressRanges effective_element_reservations(bool enabled, AddressRange range);
// The same over every non-empty range of both lists.
AddressRanges effective_element_reservations(std::span<const AddressRange> a,
                                             std::span<const AddressRange> b);

// The first static runtime data range that overlaps a reserved executable
// element, as an error.
std::optional<RuntimeError> validate_data_element_separation(std::uint16_t tile,
                                                             std::span<const AddressRange> data_ranges,
                                                             std::span<const AddressRange> reservations);

// The first violated constraint: accesses and classes touching executable
// elements, classes outside the interleaved element, separated spans of one
// tile sharing an element. `reservations` is indexed by tile (missing tiles
// reserve nothing).
std::optional<RuntimeError> validate_kernel_memory_constraints(
    const ipu_compiler::ResolvedKernelMemoryConstraints& constraints,
    std::span<const AddressRanges> reservations, std::size_t tile_count);

// The first kernel access that overlaps static runtime data of its tile.
std::optional<RuntimeError> validate_kernel_accesses_against_static_data(
    std::span<const ipu_compiler::ResolvedMemoryOperand> accesses,
    std::span<const AddressRanges> static_data);

}  // namespace ipu_runtime

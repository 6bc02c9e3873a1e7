// Merging the per-tile constraint lists and deriving the relocation
// constraints of compaction from them.
#include <algorithm>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"

namespace ipu_runtime {
namespace {

namespace tm = ipu_exchange::tile_memory;
using ipu_compiler::AllocationRecord;
using ipu_compiler::ResolvedMemoryOperand;

// Sorting brings equal values next to each other, so unique can erase every duplicate and leave
// each value once.
template <typename T>
void sort_unique(std::vector<T>& values) {
  std::ranges::sort(values);
  const auto tail = std::ranges::unique(values);
  values.erase(tail.begin(), tail.end());
}

// As sort_unique, sorting on the pool (equal values are identical).
template <typename T>
void parallel_sort_unique(std::vector<T>& values) {
  ipu_common::parallel_sort(values.begin(), values.end());
  const auto tail = std::ranges::unique(values);
  values.erase(tail.begin(), tail.end());
}

// The elements are moved out of in, which keeps its length but holds moved-from values.
template <typename T>
void append(std::vector<T>& out, std::vector<T>& in) {
  out.insert(out.end(), std::make_move_iterator(in.begin()), std::make_move_iterator(in.end()));
}

// address + bytes, or the error `message` when it overflows 32 bits.
std::uint32_t span_end(std::uint32_t address, std::uint32_t bytes, const char* message) {
  const auto end = ipu_common::checked_add(address, bytes);
  if (!end) fail("{}", message);
  return *end;
}

void require_interleaved(std::size_t allocation, std::uint32_t offset, const ResolvedMemoryOperand& span,
                         RelocationMemoryConstraints& out) {
  // An interleaved operand owned by an allocation must start at offset 0 of it, and its span must
  // lie within the interleaved region; the allocation then joins required_interleaved so
  // relocation keeps it there.
  if (offset != 0) fail("interleaved kernel operand is not allocation-aligned");
  const std::uint32_t end =
      span_end(span.address, span.bytes, "interleaved kernel allocation address overflow");
  if (span.address < tm::kInterleavedStart || end > tm::kInterleavedEnd) {
    fail("kernel allocation is outside required interleaved memory");
  }
  out.required_interleaved.insert(allocation);
}

void check_fixed_interleaved(const ResolvedMemoryOperand& span) {
  const std::uint32_t end = span_end(span.address, span.bytes, "fixed interleaved operand span overflow");
  // The start test also rejects a zero-byte span at kInterleavedEnd, which the end test alone
  // would let through because its end equals kInterleavedEnd.
  if (span.address < tm::kInterleavedStart || span.address >= tm::kInterleavedEnd ||
      end > tm::kInterleavedEnd) {
    fail("fixed kernel operand is outside interleaved memory");
  }
}

void add_separation(std::span<const AllocationRecord> records, const ResolvedMemoryOperand& first,
                    const ResolvedMemoryOperand& second, RelocationMemoryConstraints& out) {
  // Both operands must be on one tile.
  if (first.tile != second.tile) fail("one kernel memory-element constraint spans multiple tiles");
  // Resolving each endpoint also widens accessed_extent for any owning allocation.
  const OperandEndpoint a = allocation_endpoint(records, first, out.accessed_extent);
  const OperandEndpoint b = allocation_endpoint(records, second, out.accessed_extent);
  const auto* alloc_a = std::get_if<AllocationEndpoint>(&a);
  const auto* alloc_b = std::get_if<AllocationEndpoint>(&b);

  // Four cases follow: both operands in one allocation, in two allocations, only one owned, or
  // both fixed.
  if (alloc_a != nullptr && alloc_b != nullptr && alloc_a->allocation == alloc_b->allocation) {
    // The record's address plus the offset is the span's own address.
    if (memory_spans_share_effective_element(first.address, first.bytes, second.address, second.bytes)) {
      fail("two operands in one allocation require distinct memory elements");
    }
    SelfSeparation pair{alloc_a->offset, first.bytes, alloc_b->offset, second.bytes};
    // The pair is ordered by (offset, bytes), so (0x40, 8) with (0x10, 4) is stored as (0x10, 4),
    // (0x40, 8), and sort_unique can collapse reversed duplicates.
    if (std::pair(pair.second_offset, pair.second_bytes) < std::pair(pair.first_offset, pair.first_bytes)) {
      pair = {pair.second_offset, pair.second_bytes, pair.first_offset, pair.first_bytes};
    }
    out.self_separations[alloc_a->allocation].push_back(pair);
  } else if (alloc_a != nullptr && alloc_b != nullptr) {
    // The relation is recorded on both allocations: each entry holds the other side's offset and
    // bytes, the other allocation, then its own offset and bytes.
    out.relations[alloc_a->allocation].push_back({MemoryElementRelation::OtherAllocation, alloc_b->offset,
                                                  second.bytes, alloc_b->allocation, alloc_a->offset,
                                                  first.bytes});
    out.relations[alloc_b->allocation].push_back({MemoryElementRelation::OtherAllocation, alloc_a->offset,
                                                  first.bytes, alloc_a->allocation, alloc_b->offset,
                                                  second.bytes});
  } else if (alloc_a != nullptr || alloc_b != nullptr) {
    const bool first_owned = alloc_a != nullptr;
    const AllocationEndpoint& owned = first_owned ? *alloc_a : *alloc_b;
    const ResolvedMemoryOperand& own = first_owned ? first : second;
    const ResolvedMemoryOperand& fixed = first_owned ? second : first;
    // The fixed operand keeps its absolute address, and 0 fills the allocation field of a Fixed
    // relation.
    out.relations[owned.allocation].push_back(
        {MemoryElementRelation::Fixed, fixed.address, fixed.bytes, 0, owned.offset, own.bytes});
  } else if (memory_spans_share_effective_element(first.address, first.bytes, second.address, second.bytes)) {
    fail("fixed kernel operands require distinct memory elements");
  }
}

}  // namespace

ipu_compiler::ResolvedKernelMemoryConstraints merge_kernel_memory_constraints(
    std::vector<ipu_compiler::ResolvedKernelMemoryConstraints> per_tile) {
  ipu_compiler::ResolvedKernelMemoryConstraints out;
  // The counts are summed first so that each merged list is reserved once.
  std::size_t accesses = 0;
  std::size_t classes = 0;
  std::size_t separations = 0;
  for (const auto& tile : per_tile) {
    accesses += tile.accesses.size();
    classes += tile.classes.size();
    separations += tile.separations.size();
  }
  out.accesses.reserve(accesses);
  out.classes.reserve(classes);
  out.separations.reserve(separations);
  for (auto& tile : per_tile) {
    append(out.accesses, tile.accesses);
    append(out.classes, tile.classes);
    append(out.separations, tile.separations);
  }
  // Sorting and deduplicating collapse a constraint that several tiles report into one entry.
  parallel_sort_unique(out.accesses);
  parallel_sort_unique(out.classes);
  parallel_sort_unique(out.separations);
  return out;
}

OperandEndpoint allocation_endpoint(std::span<const AllocationRecord> records,
                                    const ResolvedMemoryOperand& span,
                                    std::map<std::size_t, std::uint32_t>& accessed_extent) {
  // An operand without an allocation is fixed at its address and leaves accessed_extent untouched.
  if (!span.allocation) return FixedEndpoint{span.address};
  const std::size_t index = *span.allocation;
  if (index >= records.size()) fail("resolved kernel memory constraint has an invalid allocation index");
  const AllocationRecord& record = records[index];
  if (record.tile != span.tile) fail("resolved kernel memory constraint changes tiles");
  if (span.address < record.address) fail("resolved kernel operand precedes its owning allocation");
  const std::uint32_t offset = span.address - record.address;
  // Only the base must lie inside the record: a record at 0x1000 of 0x100 bytes accepts an operand
  // at 0x1080 with 0x200 bytes, giving offset 0x80, end 0x280, and an extent of at least 0x280.
  if (span.bytes == 0 || offset >= record.bytes) {
    fail("resolved kernel operand base lies outside its owning allocation");
  }
  const std::uint32_t end = span_end(offset, span.bytes, "resolved kernel operand access span overflows");
  // operator[] starts a new allocation's extent at 0 before taking the maximum.
  std::uint32_t& extent = accessed_extent[index];
  extent = std::max(extent, end);
  return AllocationEndpoint{index, offset};
}

RelocationMemoryConstraints relocation_memory_constraints(
    std::span<const AllocationRecord> records,
    const ipu_compiler::ResolvedKernelMemoryConstraints& constraints) {
  RelocationMemoryConstraints out;
  for (const ResolvedMemoryOperand& access : constraints.accesses) {
    // Plain accesses only widen accessed_extent; the endpoint is discarded.
    allocation_endpoint(records, access, out.accessed_extent);
  }
  for (const ResolvedMemoryOperand& span : constraints.classes) {
    const OperandEndpoint endpoint = allocation_endpoint(records, span, out.accessed_extent);
    if (const auto* owned = std::get_if<AllocationEndpoint>(&endpoint)) {
      require_interleaved(owned->allocation, owned->offset, span, out);
    } else {
      check_fixed_interleaved(span);
    }
  }
  for (const auto& [first, second] : constraints.separations) add_separation(records, first, second, out);
  // Each allocation's relation and self-separation lists are sorted and deduplicated.
  for (auto& [allocation, list] : out.relations) sort_unique(list);
  for (auto& [allocation, list] : out.self_separations) sort_unique(list);
  return out;
}

}  // namespace ipu_runtime

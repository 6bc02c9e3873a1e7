// Checks of the final layout against the effective memory elements that hold
// executable code and against static runtime data.
#include <limits>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/memory_elements.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"

namespace ipu_runtime {
namespace {

namespace tm = ipu_exchange::tile_memory;
using ipu_compiler::ResolvedMemoryOperand;
using Elements = std::vector<ipu_package::MemoryElement>;

// Overflow clamps to the largest 32-bit value, so an error message can still print an end for an
// overflowing span.
std::uint32_t saturating_end(std::uint32_t address, std::uint32_t bytes) {
  return ipu_common::checked_add(address, bytes).value_or(std::numeric_limits<std::uint32_t>::max());
}

template <typename... Args>
RuntimeError error(fmt::format_string<Args...> format, Args&&... args) {
  return RuntimeError::message(fmt::format(format, std::forward<Args>(args)...));
}

void add_elements(std::uint32_t start, std::uint32_t end, AddressRanges& out) {
  // An empty or reversed range adds nothing; otherwise the bounds of each effective element
  // returned for the range are added, not the range itself.
  if (start >= end) return;
  const std::optional<Elements> elements = ipu_package::ipu21_effective_memory_elements(start, end - start);
  if (!elements) fail("executable memory range 0x{:x}..0x{:x} is outside tile SRAM", start, end);
  for (const auto& element : *elements) out.push_back({element.base, element.end});
}

// The element check of one constrained span.
std::optional<RuntimeError> check_span(const ResolvedMemoryOperand& span,
                                       std::span<const AddressRanges> reservations, std::size_t tile_count) {
  // A tile beyond tile_count is an error, while a tile with no reservation list is accepted after
  // the SRAM check.
  if (span.tile >= tile_count)
    return error("kernel memory constraint references a tile outside the executable");
  const std::optional<Elements> elements =
      ipu_package::ipu21_effective_memory_elements(span.address, span.bytes);
  if (!elements) return error("kernel operand span is outside tile SRAM");
  if (span.tile >= reservations.size()) return std::nullopt;
  for (const auto& element : *elements) {
    for (const AddressRange& reserved : reservations[span.tile]) {
      // Overlap is tested per element, so an operand that only shares an element with executable
      // code fails even when their bytes do not overlap.
      if (AddressRange{element.base, element.end}.overlaps(reserved)) {
        return error("kernel operand on tile {} at 0x{:x}..0x{:x} touches executable element 0x{:x}..0x{:x}",
                     span.tile, span.address, saturating_end(span.address, span.bytes), reserved.start,
                     reserved.end);
      }
    }
  }
  return std::nullopt;
}

std::optional<RuntimeError> check_class(const ResolvedMemoryOperand& span,
                                        std::span<const AddressRanges> reservations, std::size_t tile_count) {
  // The span checks run first; then the whole span must lie within the interleaved region.
  if (auto failure = check_span(span, reservations, tile_count)) return failure;
  const auto end = ipu_common::checked_add(span.address, span.bytes);
  if (!end) return error("interleaved kernel operand span overflow");
  if (span.address < tm::kInterleavedStart || *end > tm::kInterleavedEnd) {
    return error("kernel operand on tile {} at 0x{:x}..0x{:x} is outside required interleaved memory",
                 span.tile, span.address, *end);
  }
  return std::nullopt;
}

std::optional<RuntimeError> check_separation(const ipu_compiler::MemorySeparation& pair,
                                             std::span<const AddressRanges> reservations,
                                             std::size_t tile_count) {
  const auto& [first, second] = pair;
  if (auto failure = check_span(first, reservations, tile_count)) return failure;
  if (auto failure = check_span(second, reservations, tile_count)) return failure;
  // Operands on different tiles cannot share an element and pass.
  if (first.tile == second.tile &&
      memory_spans_share_effective_element(first.address, first.bytes, second.address, second.bytes)) {
    return error(
        "kernel operand spans on tile {} at 0x{:x}..0x{:x} and 0x{:x}..0x{:x} share an effective memory "
        "element",
        first.tile, first.address, saturating_end(first.address, first.bytes), second.address,
        saturating_end(second.address, second.bytes));
  }
  return std::nullopt;
}

}  // namespace

bool memory_spans_share_effective_element(std::uint32_t start_a, std::uint32_t bytes_a, std::uint32_t start_b,
                                          std::uint32_t bytes_b) {
  // Spans share an element when any element index appears in both lists; a span outside SRAM fails
  // instead of returning false.
  const std::optional<Elements> a = ipu_package::ipu21_effective_memory_elements(start_a, bytes_a);
  if (!a) fail("first kernel operand span is outside tile SRAM");
  const std::optional<Elements> b = ipu_package::ipu21_effective_memory_elements(start_b, bytes_b);
  if (!b) fail("second kernel operand span is outside tile SRAM");
  for (const auto& x : *a) {
    for (const auto& y : *b) {
      if (x.index == y.index) return true;
    }
  }
  return false;
}

AddressRanges effective_element_reservations(bool enabled, AddressRange range) {
  AddressRanges out;
  // Disabled reservations yield an empty list.
  if (enabled) add_elements(range.start, range.end, out);
  return merge_address_ranges(std::move(out));
}

AddressRanges effective_element_reservations(std::span<const AddressRange> a,
                                             std::span<const AddressRange> b) {
  AddressRanges out;
  for (const AddressRange& range : a) add_elements(range.start, range.end, out);
  for (const AddressRange& range : b) add_elements(range.start, range.end, out);
  // The elements of both range lists are merged into one list.
  return merge_address_ranges(std::move(out));
}

std::optional<RuntimeError> validate_data_element_separation(std::uint16_t tile,
                                                             std::span<const AddressRange> data_ranges,
                                                             std::span<const AddressRange> reservations) {
  for (const AddressRange& data : data_ranges) {
    for (const AddressRange& reserved : reservations) {
      // The first overlapping pair is returned as the error.
      if (data.overlaps(reserved)) {
        return error("{} on tile {} at 0x{:x}..0x{:x} shares executable memory element 0x{:x}..0x{:x}",
                     "static runtime data", tile, data.start, data.end, reserved.start, reserved.end);
      }
    }
  }
  return std::nullopt;
}

std::optional<RuntimeError> validate_kernel_memory_constraints(
    const ipu_compiler::ResolvedKernelMemoryConstraints& constraints,
    std::span<const AddressRanges> reservations, std::size_t tile_count) {
  // Accesses, then classes, then separations are checked, and the first failure is returned.
  for (const ResolvedMemoryOperand& access : constraints.accesses) {
    if (auto failure = check_span(access, reservations, tile_count)) return failure;
  }
  for (const ResolvedMemoryOperand& span : constraints.classes) {
    if (auto failure = check_class(span, reservations, tile_count)) return failure;
  }
  for (const auto& pair : constraints.separations) {
    if (auto failure = check_separation(pair, reservations, tile_count)) return failure;
  }
  return std::nullopt;
}

std::optional<RuntimeError> validate_kernel_accesses_against_static_data(
    std::span<const ResolvedMemoryOperand> accesses, std::span<const AddressRanges> static_data) {
  for (const ResolvedMemoryOperand& access : accesses) {
    // Unlike check_span, this compares the operand's raw bytes with the static data ranges, not
    // whole elements.
    const auto end = ipu_common::checked_add(access.address, access.bytes);
    if (!end) return error("kernel operand span overflows tile address space");
    if (access.tile >= static_data.size())
      return error("kernel operand references a tile outside the static layout");
    const AddressRange span{access.address, *end};
    for (const AddressRange& data : static_data[access.tile]) {
      if (span.overlaps(data)) {
        return error(
            "kernel operand on tile {} at 0x{:x}..0x{:x} overlaps static runtime data at 0x{:x}..0x{:x}",
            access.tile, access.address, *end, data.start, data.end);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ipu_runtime

/*
 * Maps a word index in generated code to a 32-bit target address, either by offsetting from one
 * base (ContiguousCode) or by finding the placed segment that holds the index
 * (GeneratedCodeLayout). GeneratedCodeLayout::place builds the layout from a program's objects and
 * their placements, pairing them by position, and generated_address dispatches on the addressing
 * variant. Every overflow and every index outside all segments fails instead of wrapping.
 */
#include "ipu_runtime/static_codegen/generated_code.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::static_codegen {
namespace {

std::uint32_t contiguous_address(ContiguousCode contiguous, std::uint64_t index) {
  const auto index32 = narrow<std::uint32_t>(index);
  // 0x3FFFFFFF is the largest index whose byte offset, index * 4, still fits in 32 bits
  // (0xFFFFFFFC).
  if (index32 > 0x3FFFFFFF) fail("generated code offset overflow");
  const auto address = ipu_common::checked_add(contiguous.base, index32 * 4);
  if (!address) fail("generated code address overflow");
  return *address;
}

std::uint32_t layout_address(const GeneratedCodeLayout& layout, std::uint64_t index) {
  // The same bound for 64 bits, so index * 4 cannot wrap; segment bounds are byte offsets.
  // Example: segment {0x40, 0x80, 0x1000} and index 20 give offset 0x50 and address 0x1010.
  if (index > 0x3FFFFFFFFFFFFFFF) fail("generated code offset overflow");
  const std::uint64_t offset = index * 4;
  // Segments are searched in order, and the first one whose half-open range [start, end) holds the
  // offset wins.
  for (const CodeSegment& segment : layout.segments) {
    if (segment.start > offset || offset >= segment.end) continue;
    const auto into = narrow<std::uint32_t>(offset - segment.start);
    const auto address = ipu_common::checked_add(segment.address, into);
    if (!address) fail("generated code address overflow");
    return *address;
  }
  fail("generated code target is outside its objects");
}

}  // namespace

GeneratedCodeLayout GeneratedCodeLayout::place(const GeneratedProgram& program,
                                               std::span<const CodePlacement> placements) {
  if (placements.size() != program.objects.size())
    fail("generated object placement count differs from the program");
  GeneratedCodeLayout layout;
  layout.segments.reserve(placements.size());
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const CodeObject& object = program.objects[i];
    const CodePlacement& placement = placements[i];
    // The end < start test comes first so the unsigned subtraction cannot wrap; a placement larger
    // than its object is accepted.
    if (placement.end < placement.start ||
        std::uint64_t{placement.end - placement.start} < object.end - object.start) {
      fail("generated object placement is too small");
    }
    layout.segments.push_back({object.start, object.end, placement.start});
  }
  return layout;
}

std::uint32_t generated_address(const GeneratedCodeAddressing& addressing, std::uint64_t index) {
  if (const auto* contiguous = std::get_if<ContiguousCode>(&addressing))
    return contiguous_address(*contiguous, index);
  // The layout is held by pointer, so it must outlive the addressing value.
  return layout_address(*std::get<const GeneratedCodeLayout*>(addressing), index);
}

}  // namespace ipu_runtime::static_codegen

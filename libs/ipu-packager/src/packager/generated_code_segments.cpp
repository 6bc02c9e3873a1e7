/*
 * Builds package segments for generated code objects and for initial data buffers.
 * generated_code_segments pairs each code object with its placement range. For each pair it emits
 * a segment that copies the object's byte span out of one shared blob to the start of its
 * placement, and it fails when the span does not fit. append_initial_segments gathers one tile's
 * nonempty buffers and merges their address ranges. It assembles each merged range into a
 * zero-filled image in which overlapping buffers must agree byte for byte, then adds each image as
 * its own blob and segment.
 */
#include "ipu_runtime/packager/generated_code_segments.hpp"

#include <limits>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"

namespace ipu_runtime {
namespace {

// Words are serialized low byte first, so 0x11223344 yields the bytes 44 33 22 11.
std::vector<std::uint8_t> buffer_bytes(const InitialBuffer& buffer) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(buffer.words.size() * 4);
  for (std::uint32_t word : buffer.words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

AddressRange buffer_range(const InitialBuffer& buffer) {
  // The half-open range covers four bytes per word, and its end must fit in 32 bits; for example,
  // address 0xFFFFFFF0 with 5 words (20 bytes) fails.
  const auto length = narrow<std::uint32_t>(std::uint64_t{buffer.words.size()} * 4);
  if (std::uint64_t{buffer.address} + length > std::numeric_limits<std::uint32_t>::max())
    fail("initializer range overflow");
  return {buffer.address, buffer.address + length};
}

}  // namespace

std::vector<ipu_package::Segment> generated_code_segments(std::span<const static_codegen::CodeObject> objects,
                                                          std::span<const AddressRange> placement_ranges,
                                                          std::uint64_t blob) {
  // The placements are indexed in step with objects, so object i goes to placements[i].
  const AddressRanges placements = generated_code_placements(objects.size(), placement_ranges);
  std::vector<ipu_package::Segment> segments;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const static_codegen::CodeObject& object = objects[i];
    // A reversed start and end gives a zero-byte segment instead of a wrapped unsigned size.
    const auto size = narrow<std::uint32_t>(object.end < object.start ? 0 : object.end - object.start);
    if (placements[i].size() < size) fail("generated code segment exceeds its placement");
    segments.push_back(
        ipu_package::Segment{blob, object.start, placements[i].start, size, size, kCodeSegmentFlags});
  }
  return segments;
}

void append_initial_segments(ipu_package::Application& application,
                             std::vector<ipu_package::Segment>& segments,
                             std::span<const InitialBuffer> buffers, std::uint16_t tile) {
  std::vector<const InitialBuffer*> mine;
  AddressRanges ranges;
  for (const InitialBuffer& buffer : buffers) {
    // Buffers for other tiles and empty buffers are skipped, so no zero-length range reaches the
    // merge.
    if (buffer.tile != tile || buffer.words.empty()) continue;
    ranges.push_back(buffer_range(buffer));
    mine.push_back(&buffer);
  }
  // Each merged range becomes one blob, and bytes that no buffer covers stay zero.
  for (const AddressRange& range : merge_address_ranges(std::move(ranges))) {
    std::vector<std::uint8_t> image(range.size(), 0);
    std::vector<bool> written(range.size(), false);
    for (const InitialBuffer* buffer : mine) {
      // A buffer is copied into the merged range that holds its start address.
      if (buffer->address < range.start || buffer->address >= range.end) continue;
      const std::vector<std::uint8_t> bytes = buffer_bytes(*buffer);
      const std::size_t base = buffer->address - range.start;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two buffers may write the same byte only with equal values: 0x00 and 0x00 at one address
        // is accepted, but 0x00 and 0x01 fails.
        if (written[base + i] && image[base + i] != bytes[i])
          fail("conflicting initializers on tile {}", tile);
        image[base + i] = bytes[i];
        written[base + i] = true;
      }
    }
    // The image begins at range.start, so the segment reads its blob from offset 0.
    const std::uint64_t blob = application.add_blob(std::move(image));
    segments.push_back(
        ipu_package::Segment{blob, 0, range.start, range.size(), range.size(), kInitialDataSegmentFlags});
  }
}

}  // namespace ipu_runtime

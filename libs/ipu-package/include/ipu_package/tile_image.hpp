// One tile's program image as the package holds it: segments of tile memory
// whose bytes live in the application's content-addressed blobs, and three
// loader words that the packager writes and the device runner reads. The
// package carries the loader words and segment flags unchanged.
#pragma once

#include <cstdint>
#include <vector>

namespace ipu_package {

// What a segment holds, carried in its flags: control code (the start stub,
// the linked support image and generated code), plans (exchange plans,
// compact-run tables and host plans), template tables, initial data.
inline constexpr std::uint32_t kCodeSegmentFlags = 5;
inline constexpr std::uint32_t kPlanSegmentFlags = 7;
inline constexpr std::uint32_t kTemplateDataSegmentFlags = 1;
inline constexpr std::uint32_t kInitialDataSegmentFlags = 3;

struct Segment {
  std::uint64_t blob_index = 0;   // index into the application's blobs
  std::uint64_t blob_offset = 0;  // first byte of the contents inside the blob
  std::uint32_t address = 0;      // tile address of the first byte
  std::uint32_t memory_size = 0;  // bytes occupied in tile memory (0: none)
  std::uint32_t file_size = 0;    // bytes taken from the blob; the rest up to memory_size is zero
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::vector<Segment> segments;  // in the packager's order
  std::uint32_t physical_tile = 0;
  std::uint32_t first_loader_word = 0;
  std::uint32_t second_loader_word = 0;
  std::uint32_t third_loader_word = 0;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

}  // namespace ipu_package

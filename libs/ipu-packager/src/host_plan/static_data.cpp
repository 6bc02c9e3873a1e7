/*
 * Writes byte blocks into preallocated static data regions with bounds checks, and turns 32-bit
 * words into little-endian bytes for them.
 */
#include "ipu_runtime/host_plan/static_data.hpp"

#include <algorithm>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

void write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base, std::uint32_t address,
                        std::span<const std::uint8_t> bytes) {
  if (address < base) fail("static data address precedes its region");
  // The offset is held in 64 bits, so adding the block size cannot wrap before it is compared with
  // the region size.
  const std::uint64_t offset = address - base;
  if (offset + bytes.size() > region.size()) fail("static plan exceeds reserved plan region");
  std::copy(bytes.begin(), bytes.end(), region.begin() + static_cast<std::ptrdiff_t>(offset));
}

void write_sparse_region_bytes(std::span<StaticDataRegion> regions, std::uint32_t address,
                               std::span<const std::uint8_t> bytes) {
  // Computed in 64 bits; a block that reaches past the 32-bit address space fails.
  const std::uint64_t end = std::uint64_t{address} + bytes.size();
  if (end <= 0xFFFFFFFFu) {
    for (StaticDataRegion& region : regions) {
      // The first region that holds the whole block takes it; a block that straddles two adjacent
      // regions fails.
      if (region.base <= address && std::uint64_t{region.base} + region.bytes.size() >= end) {
        write_region_bytes(region.bytes, region.base, address, bytes);
        return;
      }
    }
  }
  fail("static data object is outside its packed regions");
}

std::vector<std::uint8_t> little_endian_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  out.reserve(4 * words.size());
  for (const std::uint32_t w : words) {
    // Low byte first: 0x11223344 becomes the bytes 44 33 22 11.
    out.insert(out.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                           static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)});
  }
  return out;
}

}  // namespace ipu_runtime

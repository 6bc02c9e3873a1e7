// Static data regions of a tile and the bounded byte writers into them. The
// packager fills a tile's static data (exchange plans, host plans, template
// tables) through these before the regions become image segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ipu_runtime {

// A run of tile memory being filled: its first address and its bytes (the
// byte count is the region's size).
struct StaticDataRegion {
  std::uint32_t base = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const StaticDataRegion&, const StaticDataRegion&) = default;
};

// Copies `bytes` into `region` (whose first byte is at tile address `base`) at
// tile address `address`. Throws RuntimeError "static data address precedes
// its region" or "static plan exceeds reserved plan region"; nothing is
// written then.
void write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base, std::uint32_t address,
                        std::span<const std::uint8_t> bytes);

// Writes into the first region (in list order) that holds the whole range;
// throws RuntimeError "static data object is outside its packed regions" when
// none does (a range across two regions is outside, adjacent or not).
void write_sparse_region_bytes(std::span<StaticDataRegion> regions, std::uint32_t address,
                               std::span<const std::uint8_t> bytes);

// The words as little-endian bytes, in order.
std::vector<std::uint8_t> little_endian_bytes(std::span<const std::uint32_t> words);

}  // namespace ipu_runtime

/*
 * Decodes profiling samples from a host result buffer into a per-tile report.
 * ProfileLayout::decode skips to the layout's output offset and checks each tile's sample range
 * against the remaining bytes, using sample_bytes. Only after that check does decode_tile read
 * little-endian 32-bit words at the tile's offset. Boundary tiles store one word per step
 * boundary, so neighbouring samples share a word. Other tiles store a separate start and end word
 * for each step.
 */
#include "ipu_runtime/profile/profile_layout.hpp"

#include <optional>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Little-endian read of four bytes; the range check in decode is what keeps at + 3 inside bytes.
std::uint32_t read_word(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Sample bytes of a tile, or none when the count does not fit 64 bits.
std::optional<std::uint64_t> sample_bytes(const ProfileTileLayout& tile) {
  const std::uint64_t steps = tile.steps.size();
  std::uint64_t out = 0;
  const bool overflow =
      tile.boundary ? __builtin_mul_overflow(steps + 1, 4, &out) : __builtin_mul_overflow(steps, 8, &out);
  if (overflow) return std::nullopt;
  return out;
}

ipu_package::TileProfile decode_tile(const ProfileTileLayout& tile, std::span<const std::uint8_t> samples) {
  ipu_package::TileProfile out;
  out.tile = tile.tile;
  out.samples.reserve(tile.steps.size());
  for (std::size_t i = 0; i < tile.steps.size(); ++i) {
    // In boundary layout step i ends where step i + 1 starts, since both read word i + 1.
    const std::uint64_t first = tile.boundary ? 4 * i : 8 * i;
    out.samples.push_back({.step = tile.steps[i],
                           .start = read_word(samples, tile.offset + first),
                           .end = read_word(samples, tile.offset + first + 4)});
  }
  return out;
}

}  // namespace

ipu_package::ProfileReport ProfileLayout::decode(const ProfileLayout& layout,
                                                 std::span<const std::uint8_t> host_result,
                                                 std::uint64_t clock) {
  if (host_result.size() < layout.output_offset) fail("profile output offset exceeds host result");
  const auto output = host_result.subspan(layout.output_offset);
  ipu_package::ProfileReport report;
  report.clock = clock;
  report.tiles.reserve(layout.tiles.size());
  for (const ProfileTileLayout& tile : layout.tiles) {
    const auto bytes = sample_bytes(tile);
    std::uint64_t end = 0;
    // The add is checked so that a huge tile offset cannot wrap around and pass the size test.
    if (!bytes || __builtin_add_overflow(tile.offset, *bytes, &end) || end > output.size()) {
      fail("profile tile range exceeds host result");
    }
    report.tiles.push_back(decode_tile(tile, output));
  }
  return report;
}

}  // namespace ipu_runtime

// Application blobs by content and the rebuilding of a tile's flat image.
#include "ipu_package/application.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_package {
namespace {

// Stores blobs by content and rebuilds one tile's flat memory image. Both blob-adding methods go
// through digest_index_, so blobs_ and the index stay in step. tile_image sizes a zeroed buffer
// from the tile's lowest segment address to its highest segment end, then copies each segment's
// file bytes from its blob.
constexpr std::string_view kTarget = "ipu_package";

// The blob bytes a segment's file contents come from, or no value when they
// lie outside the blob list or the blob.
std::optional<std::span<const std::uint8_t>> segment_contents(const std::vector<Blob>& blobs,
                                                              const Segment& segment) {
  if (segment.blob_index >= blobs.size()) return std::nullopt;
  const auto& bytes = blobs[segment.blob_index].bytes;
  // checked_add keeps a huge offset from wrapping past the bounds test; offset 8 with file_size 4
  // on a 10-byte blob gives end 12, so no value.
  auto end = ipu_common::checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
  if (!end || *end > bytes.size()) return std::nullopt;
  return std::span(bytes).subspan(segment.blob_offset, segment.file_size);
}

}  // namespace

std::uint64_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  Digest digest = Sha256::of(bytes);
  // The slot takes blobs_.size() before the push, so a new blob's index is the old count; on a
  // repeated digest the stored index comes back and the bytes are dropped.
  auto [it, inserted] = digest_index_.try_emplace(digest, blobs_.size());
  if (inserted) blobs_.push_back(Blob{std::move(bytes), digest});
  return it->second;
}

std::optional<std::uint64_t> Application::insert_blob(Blob blob) {
  auto [it, inserted] = digest_index_.try_emplace(blob.digest, blobs_.size());
  if (!inserted) return std::nullopt;
  blobs_.push_back(std::move(blob));
  return it->second;
}

std::vector<std::uint8_t> Application::tile_image(std::uint32_t physical_tile) const {
  auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) fail_invalid("unknown tile {}", physical_tile);
  if (tile->segments.empty()) fail_invalid("tile has no loadable segments");

  // 64-bit sums keep address plus memory_size from wrapping. Segments 0x4c000+0x100 and
  // 0x4c200+0x40 give base 0x4c000, top 0x4c240, a 0x240-byte image with zeros between.
  std::uint64_t base = std::ranges::min(tile->segments, {}, &Segment::address).address;
  std::uint64_t top = 0;
  for (const Segment& segment : tile->segments) {
    top = std::max(top, std::uint64_t{segment.address} + segment.memory_size);
  }
  std::uint64_t size = top - base;
  std::vector<std::uint8_t> image(size);
  ipu_common::log::trace(
      kTarget, "reconstructing tile image",
      {{"physical_tile", physical_tile}, {"load_base", fmt::format("0x{:x}", base)}, {"image_bytes", size}});

  for (const Segment& segment : tile->segments) {
    auto contents = segment_contents(blobs_, segment);
    std::uint64_t offset = segment.address - base;
    // file_size may exceed memory_size, so the copied bytes could run past the image; this refuses
    // that.
    if (!contents || offset + contents->size() > size)
      fail_invalid("invalid segment on tile {}", physical_tile);
    std::ranges::copy(*contents, image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return image;
}

}  // namespace ipu_package

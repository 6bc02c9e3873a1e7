// Packing further executable objects into a tile's code windows.
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/gap_packing.hpp"

namespace ipu_runtime {
namespace {

// Widened outward to whole 16 KiB elements, merged.
AddressRanges used_elements(const AddressRanges& placed) {
  // Each range is widened outward to element boundaries, and the end is capped at 2^32 minus one
  // element so it fits 32 bits. With element size E, [E + 10, 2E + 1) becomes [E, 3E).
  constexpr std::uint64_t kElement = tile_sram::kCodeElementBytes;
  AddressRanges widened;
  for (const AddressRange& range : placed) {
    const std::uint64_t start = range.start / kElement * kElement;
    const std::uint64_t end =
        std::min<std::uint64_t>((std::uint64_t{range.end} + kElement - 1) / kElement * kElement,
                                std::uint64_t{0x1'0000'0000} - kElement);
    widened.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
  }
  return merge_address_ranges(std::move(widened));
}

}  // namespace

PackedExecutableObjects pack_executable_objects_for_tile(std::span<const AddressRange> a, std::uint16_t tile,
                                                         std::uint32_t plan_end,
                                                         std::span<const AddressRange> objects,
                                                         std::span<const AddressRange> b,
                                                         std::span<const AddressRange> extra_free) {
  // Regions from the tile's executable windows and the extra free ranges are passed together to
  // the packer.
  AddressRanges regions = executable_regions_for_tile(a, plan_end, b);
  regions.insert(regions.end(), extra_free.begin(), extra_free.end());
  PackedObjects packed = pack_objects_in_gaps(tile, objects, std::move(regions), "static executable");
  // The element ranges are derived from the merged used ranges, so neighbouring objects in one
  // element give a single element range.
  AddressRanges elements = used_elements(packed.used);
  return PackedExecutableObjects{std::move(packed.addresses), std::move(packed.used), std::move(elements)};
}

}  // namespace ipu_runtime

// Placing the generated code with the support image linked around it, and
// the per-tile placement step of a packaging attempt.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "ipu_elf/parsed_object.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/executable_placement_tile.hpp"
#include "ipu_runtime/packager/gap_packing.hpp"

namespace ipu_runtime {
namespace {

// The parts of each window that no placed range covers.
AddressRanges remove_placed(const AddressRanges& windows, const AddressRanges& placed) {
  // The placed ranges are merged and sorted, then each window is walked with a cursor that emits
  // the piece before each overlapping range. Window [0, 100) with placed [20, 30) and [50, 60)
  // leaves [0, 20), [30, 50) and [60, 100).
  AddressRanges sorted = merge_address_ranges(placed);
  AddressRanges remaining;
  for (const AddressRange& window : windows) {
    std::uint32_t cursor = window.start;
    for (const AddressRange& range : sorted) {
      // Ranges that miss the part of the window still uncovered are skipped.
      if (!range.overlaps(AddressRange{cursor, window.end})) continue;
      if (cursor < range.start) remaining.push_back({cursor, range.start});
      cursor = std::max(cursor, range.end);
    }
    if (cursor < window.end) remaining.push_back({cursor, window.end});
  }
  return remaining;
}

AddressRanges support_segments(std::uint16_t tile, const ipu_elf::LinkedImage& image) {
  AddressRanges ranges;
  for (const ipu_elf::ImageRun& run : image.runs) {
    // The size is narrowed to 32 bits and the end is checked in 64 bits before being stored.
    const auto size = narrow<std::uint32_t>(run.size);
    if (std::uint64_t{run.address} + size > std::numeric_limits<std::uint32_t>::max())
      fail("support segment address overflow");
    ranges.push_back({run.address, run.address + size});
  }
  // Merging joins touching runs into one segment; an image that leaves no segment fails.
  ranges = merge_address_ranges(std::move(ranges));
  if (ranges.empty()) fail("support image for tile {} has no segments", tile);
  return ranges;
}

template <typename Objects>
ExecutablePlacement place_with_support(std::uint16_t tile, std::span<const std::uint32_t> sizes,
                                       Objects support_objects, std::span<const std::string> retained,
                                       AddressRanges windows) {
  if (sizes.empty()) fail("generated program has no independently placeable objects");
  // The generated code is placed first, largest object first, each in its best-fitting gap; the
  // support image is then linked only into the window parts left over.
  AddressRanges placed =
      pack_sized_objects_in_gaps(tile, sizes, windows, kCodeObjectAlignment, "generated-code");
  ipu_elf::LinkOptions options;
  for (const AddressRange& region : remove_placed(windows, placed))
    options.regions.emplace_back(region.start, region.end);
  options.entry = std::string(kSupportImageEntry);
  options.retained.assign(retained.begin(), retained.end());
  options.relocation_base = kSupportImageBase;
  const ipu_elf::LinkedImage image = ipu_elf::link(support_objects, options);
  // The generated ranges stay in the order of `sizes`, and the support segments are the merged
  // runs of the linked image.
  return ExecutablePlacement{std::move(placed), support_segments(tile, image)};
}

void check_stored_fits(const TilePlacementRequest& request, std::uint32_t occupied) {
  // A stored placement is reused only if it has one range per required object, each at least as
  // large as its requirement, and its support segments total at least the preliminary image's
  // occupied bytes.
  const ExecutablePlacement& stored = *request.stored;
  std::vector<std::uint32_t> stored_sizes;
  for (const AddressRange& range : stored.generated) stored_sizes.push_back(range.size());
  std::uint64_t support = 0;
  for (const AddressRange& range : stored.support_segments) support += range.size();
  const bool fits = stored_sizes.size() == request.requirements.size() &&
                    std::ranges::equal(stored_sizes, request.requirements, std::greater_equal<>()) &&
                    support >= occupied;
  if (!fits) {
    fail(
        "pinned executable placement on tile {} is too small: generated [{}]/[{}] bytes, support {}/{} bytes",
        request.tile, fmt::join(stored_sizes, ", "), fmt::join(request.requirements, ", "), support,
        occupied);
  }
}

void check_stored_inside_windows(const TilePlacementRequest& request, const AddressRanges& windows) {
  AddressRanges ranges = request.stored->generated;
  ranges.insert(ranges.end(), request.stored->support_segments.begin(),
                request.stored->support_segments.end());
  for (const AddressRange& range : ranges) {
    // Each stored range must be non-empty and lie wholly within a single window.
    const bool inside = !range.empty() && std::ranges::any_of(windows, [&](const AddressRange& w) {
      return w.start <= range.start && range.end <= w.end;
    });
    if (!inside) {
      fail("tensor relocation did not preserve pinned executable interval 0x{:x}..0x{:x} on tile {}",
           range.start, range.end, request.tile);
    }
  }
  // After sorting by start, with every range non-empty, any overlap shows up between neighbours,
  // so only adjacent pairs are checked.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].overlaps(ranges[i]))
      fail("pinned executable intervals overlap on tile {}", request.tile);
  }
}

}  // namespace

ExecutablePlacement place_generated_with_segmented_support(
    std::uint16_t tile, std::span<const std::uint32_t> sizes,
    std::span<const ipu_elf::ParsedObject* const> support_objects,
    std::span<const std::string> retained_symbols, AddressRanges windows) {
  return place_with_support(tile, sizes, support_objects, retained_symbols, std::move(windows));
}

ExecutablePlacement place_generated_with_segmented_support(
    std::uint16_t tile, std::span<const std::uint32_t> sizes,
    std::span<const std::vector<std::uint8_t>> support_objects, std::span<const std::string> retained_symbols,
    AddressRanges windows) {
  return place_with_support(tile, sizes, support_objects, retained_symbols, std::move(windows));
}

std::uint32_t linked_image_occupied_size(const ipu_elf::LinkedImage& image) {
  std::uint64_t total = 0;
  for (const ipu_elf::ImageRun& run : image.runs) {
    // Each run size is narrowed to 32 bits, and the running total is checked against 32 bits after
    // each run.
    total += narrow<std::uint32_t>(run.size);
    if (total > std::numeric_limits<std::uint32_t>::max()) fail("linked image occupied size overflow");
  }
  return static_cast<std::uint32_t>(total);
}

ExecutablePlacement place_tile_executable(const TilePlacementRequest& request) {
  // The windows come from the occupied ranges and plan_end, with no further exclusions.
  const AddressRanges windows = executable_regions_for_tile(request.occupied, request.plan_end, {});
  // Without a preliminary image the support size needed is 0.
  const std::uint32_t occupied =
      request.preliminary_image != nullptr ? linked_image_occupied_size(*request.preliminary_image) : 0;
  // A stored placement is returned unchanged once both checks pass; nothing is packed or linked.
  if (request.stored != nullptr) {
    check_stored_fits(request, occupied);
    check_stored_inside_windows(request, windows);
    return *request.stored;
  }
  try {
    return place_generated_with_segmented_support(request.tile, request.requirements, request.objects,
                                                  request.retained_symbols, windows);
  } catch (const ipu_common::Error& error) {
    // A packing or linking error is reported again with the tile's byte needs and the original
    // message.
    fail(
        "tile {} needs [{}] bytes for generated code and host executable objects plus {} bytes of "
        "preliminary "
        "support image: {}",
        request.tile, fmt::join(request.requirements, ", "), occupied, error.what());
  }
}

}  // namespace ipu_runtime

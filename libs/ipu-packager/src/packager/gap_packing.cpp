/*
 * Packs objects into free address gaps: each object, largest first, goes into the gap that leaves
 * the smallest remainder after its aligned end. That gap is then shrunk from its bottom, so later
 * objects see only what is left. merge_address_ranges sorts ranges, joins overlapping or touching
 * ones and drops empty ones. An object that fits no gap raises an error giving the free total and
 * the largest gap.
 */
#include "ipu_runtime/packager/gap_packing.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Aligned arithmetic is done in 64 bits: an aligned start or size past 2^32
// fits nowhere instead of wrapping to a low address.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // For a power-of-two alignment this rounds up to the next multiple: align_up(0x13, 8) is 0x18.
  return (value + alignment - 1) & ~(alignment - 1);
}

// The fitting gap with the smallest remainder (the earliest on a tie).
std::optional<std::size_t> best_fit(const AddressRanges& gaps, std::uint64_t bytes, std::uint64_t alignment) {
  std::optional<std::size_t> best;
  std::uint64_t best_remainder = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const std::uint64_t placed_end = align_up(gaps[i].start, alignment) + bytes;
    // The gap fits only if the aligned start plus the bytes ends by the gap's end, compared in 64
    // bits.
    if (placed_end > gaps[i].end) continue;
    const std::uint64_t remainder = gaps[i].end - placed_end;
    if (!best || remainder < best_remainder) {
      best = i;
      best_remainder = remainder;
    }
  }
  return best;
}

[[noreturn]] void no_gap(std::uint16_t tile, std::uint64_t bytes, std::string_view label,
                         const AddressRanges& gaps) {
  std::uint64_t free_bytes = 0;
  std::uint32_t largest = 0;
  for (const AddressRange& gap : gaps) {
    free_bytes += gap.size();
    largest = std::max(largest, gap.size());
  }
  fail("no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte largest gap",
       bytes, label, tile, free_bytes, largest);
}

// Places `bytes` at the best gap and shrinks it from the bottom; returns the
// address.
std::uint32_t place(std::uint16_t tile, std::uint64_t bytes, std::uint64_t alignment, std::string_view label,
                    AddressRanges& gaps) {
  const std::optional<std::size_t> gap = best_fit(gaps, bytes, alignment);
  if (!gap) no_gap(tile, bytes, label, gaps);
  const auto address = static_cast<std::uint32_t>(align_up(gaps[*gap].start, alignment));
  // The gap now starts right after the object; the alignment slack below the address is not
  // offered again, and a gap shrunk to empty stays in the list.
  gaps[*gap].start = static_cast<std::uint32_t>(address + bytes);
  return address;
}

// Indices of `sizes` largest first.
template <typename Size>
std::vector<std::size_t> largest_first(std::span<const Size> sizes) {
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

}  // namespace

AddressRanges merge_address_ranges(AddressRanges ranges) {
  std::ranges::sort(ranges);
  AddressRanges out;
  for (const AddressRange& range : ranges) {
    if (range.empty()) continue;
    // Touching ranges join too: [0, 8) and [8, 16) become [0, 16).
    if (!out.empty() && range.start <= out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

PackedObjects pack_objects_in_gaps(std::uint16_t tile, std::span<const AddressRange> objects,
                                   AddressRanges gaps, std::string_view label) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(objects.size());
  for (const AddressRange& object : objects) sizes.push_back(object.size());

  PackedObjects out;
  AddressRanges used;
  used.reserve(objects.size());
  for (const std::size_t i : largest_first<std::uint32_t>(sizes)) {
    // Objects are placed at 8-byte alignment with their sizes not rounded up.
    const std::uint32_t address = place(tile, sizes[i], 8, label, gaps);
    // Addresses are keyed by the object's original start address.
    out.addresses[objects[i].start] = address;
    used.push_back({address, address + sizes[i]});
  }
  // Joined like merge_address_ranges, but zero-size placements stay.
  std::ranges::sort(used);
  for (const AddressRange& range : used) {
    if (!out.used.empty() && range.start <= out.used.back().end) {
      out.used.back().end = std::max(out.used.back().end, range.end);
    } else {
      out.used.push_back(range);
    }
  }
  return out;
}

AddressRanges pack_sized_objects_in_gaps(std::uint16_t tile, std::span<const std::uint32_t> sizes,
                                         AddressRanges gaps, std::uint32_t alignment,
                                         std::string_view label) {
  // The alignment must be a non-zero power of two and every size non-zero, or the request fails.
  const bool power_of_two = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (!power_of_two || std::ranges::find(sizes, 0u) != sizes.end()) {
    fail("invalid {} placement request", label);
  }
  AddressRanges out(sizes.size());
  for (const std::size_t i : largest_first(sizes)) {
    // Each size is rounded up to the alignment, so each returned range covers whole alignment
    // units; results keep the order of `sizes`.
    const std::uint64_t bytes = align_up(sizes[i], alignment);
    const std::uint32_t address = place(tile, bytes, alignment, label, gaps);
    out[i] = {address, static_cast<std::uint32_t>(address + bytes)};
  }
  return out;
}

}  // namespace ipu_runtime

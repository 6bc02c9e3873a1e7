// Where a link puts its sections: the sorted executable regions and next-fit
// placement, never returning to an earlier region.
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "ipu_common/checked.hpp"
#include "ipu_elf/elf_error.hpp"
#include "link_steps.hpp"

namespace ipu_elf {

// Linear search over the placed list; a section not in it, such as one never reached, fails the
// link.
const PlacedSection& placement(std::span<const PlacedSection> placed, std::uint64_t object,
                               std::uint64_t section) {
  for (const auto& p : placed) {
    if (p.object == object && p.section == section) return p;
  }
  fail_link("symbol refers to discarded section");
}

namespace detail {

namespace {

constexpr std::uint64_t kAddressLimit = 0xFFFFFFFF;

// `value` rounded up to a power-of-two alignment; "aligned address overflow"
// above the 32-bit address space.
std::uint64_t align_address(std::uint64_t value, std::uint64_t alignment) {
  const auto bumped = ipu_common::checked_add(value, alignment - 1);
  if (!bumped || (*bumped & ~(alignment - 1)) > kAddressLimit) fail_link("aligned address overflow");
  return *bumped & ~(alignment - 1);
}

// region.second is an exclusive end: in region (0x1000, 0x2000) a 0x100-byte section at 0x1F00
// fits, one at 0x1F01 does not.
bool fits(const ExecutableRegion& region, std::uint64_t candidate, std::uint64_t size) {
  const std::uint64_t end = candidate + size;  // both at most 0xFFFFFFFF
  return end <= kAddressLimit && end <= region.second;
}

std::uint64_t grow(std::uint64_t image_size, std::uint64_t by) {
  const auto grown = ipu_common::checked_add(image_size, by);
  if (!grown) fail_link("image size overflow");
  return *grown;
}

// Reports the section and the summed region lengths; the regions were already checked to have
// start below end.
[[noreturn]] void fail_fit(const SectionHeader& section, std::uint64_t alignment,
                           std::span<const ExecutableRegion> regions, std::uint64_t image_size) {
  std::uint32_t total = 0;
  for (const auto& [start, end] : regions) total += end - start;  // wraps like the 32-bit sum it reports
  fail_link(
      "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
      "image bytes already placed)",
      section.name.value_or("?"), section.size, alignment, format_regions(regions), total, image_size);
}

// Next-fit state: the current region, the address after the last section
// and the image size so far.
struct Cursor {
  std::size_t region = 0;
  std::uint64_t address = 0;
  std::uint64_t image_size = 0;
};

PlacedSection place(const SectionHeader& section, std::uint64_t object,
                    std::span<const ExecutableRegion> regions, Cursor& cursor) {
  // An alignment of 0 means no alignment, as in ELF, and is treated as 1.
  const std::uint64_t alignment = section.addralign == 0 ? 1 : section.addralign;
  if (!std::has_single_bit(alignment)) fail_link("non-power-of-two section alignment");
  std::uint64_t candidate =
      align_address(std::max<std::uint64_t>(regions[cursor.region].first, cursor.address), alignment);
  if (section.size > kAddressLimit) fail_link("section size exceeds address space");
  std::size_t region = cursor.region;
  // Moves only forward through the regions, trying the aligned start of each later one; earlier
  // regions are never revisited even if they still have room.
  while (!fits(regions[region], candidate, section.size)) {
    if (++region == regions.size()) fail_fit(section, alignment, regions, cursor.image_size);
    candidate = align_address(regions[region].first, alignment);
  }
  // Inside the current region the alignment gap becomes zero image bytes; in
  // a later region the image continues directly while the address jumps.
  if (region == cursor.region) cursor.image_size = grow(cursor.image_size, candidate - cursor.address);
  // E.g. cursor address 0x1010, image size 0x10 and candidate 0x1020 in the same region: the image
  // grows by the 0x10 gap and the section's offset is 0x20.
  const PlacedSection placed{.object = object,
                             .section = section.index,
                             .offset = cursor.image_size,
                             .size = section.size,
                             .address = static_cast<std::uint32_t>(candidate)};
  cursor.image_size = grow(cursor.image_size, section.size);
  cursor.region = region;
  cursor.address = candidate + section.size;
  return placed;
}

}  // namespace

// position is indexed by object and section header and holds an index into placed or -1; any index
// out of range also gives null.
const PlacedSection* Layout::find(std::uint64_t object, std::uint64_t section) const noexcept {
  if (object >= position.size() || section >= position[object].size()) return nullptr;
  const std::int32_t at = position[object][section];
  return at < 0 ? nullptr : &placed[static_cast<std::size_t>(at)];
}

// Like find, but a missing placement fails the link.
const PlacedSection& Layout::at(std::uint64_t object, std::uint64_t section) const {
  const PlacedSection* found = find(object, section);
  if (found == nullptr) fail_link("symbol refers to discarded section");
  return *found;
}

// Writes start and end in decimal, e.g. [(4096, 8192), (16384, 32768)].
std::string format_regions(std::span<const ExecutableRegion> regions) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}({}, {})", i == 0 ? "" : ", ", regions[i].first,
                   regions[i].second);
  }
  out += ']';
  return out;
}

std::vector<ExecutableRegion> sorted_regions(const LinkOptions& options) {
  std::vector<ExecutableRegion> regions = options.regions;
  // Without regions, one region from the relocation base to 0xFFFFFFFF is used.
  if (regions.empty())
    regions.emplace_back(options.relocation_base, static_cast<std::uint32_t>(kAddressLimit));
  // Pairs sort by start, then by end, so the forward-only region walk of place also moves forward
  // in address.
  std::ranges::sort(regions);
  for (const auto& [start, end] : regions) {
    if (start >= end) fail_link("invalid executable region");
  }
  return regions;
}

// Visits objects in order and each object's sections in header order; sections not reached, not
// kept or of size zero are skipped and keep position -1. regions must be non-empty, as
// sorted_regions ensures.
Layout place_sections(Objects objects, const SectionFlags& reached,
                      std::span<const ExecutableRegion> regions) {
  Layout layout;
  layout.position.resize(objects.size());
  // The cursor starts at the first region's start, so a first section aligned past it leaves its
  // gap as leading zero bytes.
  Cursor cursor{.address = regions.front().first};
  for (std::uint64_t o = 0; o < objects.size(); ++o) {
    const auto& sections = objects[o]->sections();
    layout.position[o].assign(sections.size(), -1);
    for (const SectionHeader& section : sections) {
      if (!reached[o][section.index] || !is_kept_section(section) || section.size == 0) continue;
      // Recorded before the push, so it equals the index the new entry receives.
      layout.position[o][section.index] = static_cast<std::int32_t>(layout.placed.size());
      layout.placed.push_back(place(section, o, regions, cursor));
    }
  }
  // The image size includes the alignment gaps inside regions but no space between regions.
  layout.image_size = cursor.image_size;
  return layout;
}

}  // namespace detail
}  // namespace ipu_elf

// The message of a strategy attempt that could not place an allocation: what
// the allocation needs, why its old place does not do, and how much room its
// arenas still have.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "compaction_attempt.hpp"

namespace ipu_runtime::compaction {
namespace {

std::string pair_text(const AddressRange& r) { return fmt::format("({}, {})", r.start, r.end); }

// Prints an optional pair, as Some((start, end)) or None.
std::string optional_pair(const AddressRange* r) {
  return r ? fmt::format("Some({})", pair_text(*r)) : "None";
}

std::string pair_list(std::span<const AddressRange> ranges) {
  std::vector<std::string> parts;
  for (const AddressRange& r : ranges) parts.push_back(pair_text(r));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Free bytes and largest aligned gap of the arenas around `occupied`.
std::pair<std::uint64_t, std::uint64_t> free_space(std::span<const SramRegion> arenas,
                                                   std::span<const AddressRange> occupied) {
  // Needs occupied sorted by start. Each gap runs from the aligned cursor to the next occupied
  // start; e.g. arena 0..256 with 40..100 occupied gives gaps 0..40 and 128..256, which is 168
  // free and 128 largest.
  std::uint64_t free = 0;
  std::uint64_t largest = 0;
  const auto add_gap = [&](std::uint64_t from, std::uint64_t to) {
    if (to <= from) return;
    free += to - from;
    largest = std::max(largest, to - from);
  };
  for (const SramRegion& arena : arenas) {
    std::uint64_t cursor = align_up(arena.start);
    for (const AddressRange& r : occupied) {
      const std::uint64_t start = std::max(r.start, arena.start);
      const std::uint64_t end = std::min(r.end, arena.end);
      if (start >= end) continue;
      add_gap(cursor, start);
      cursor = align_up(std::max(cursor, end));
    }
    add_gap(cursor, arena.end);
  }
  return {free, largest};
}

// Overlap of each range with each arena, summed.
std::uint64_t bytes_inside(std::span<const AddressRange> ranges, std::span<const SramRegion> arenas) {
  std::uint64_t total = 0;
  for (const AddressRange& r : ranges) {
    for (const SramRegion& arena : arenas) {
      const std::uint32_t start = std::max(r.start, arena.start);
      const std::uint32_t end = std::min(r.end, arena.end);
      if (start < end) total += end - start;
    }
  }
  return total;
}

}  // namespace

std::string Attempt::diagnostic(std::size_t a, std::span<const SramRegion> arenas,
                                std::span<const AddressRange> occupied,
                                std::span<const AddressRange> forbidden) const {
  const AllocationRecord& r = context_.record(a);
  // This old range ends at the record's end(), not at the footprint used by keeps_old_address.
  const AddressRange old{r.address, r.end()};
  // Whether one arena wholly holds the old range.
  const bool old_fits = std::ranges::any_of(
      arenas, [&](const SramRegion& arena) { return arena.start <= old.start && old.end <= arena.end; });
  // First occupied range over the old range, printed as Some or None.
  const auto conflict =
      std::ranges::find_if(occupied, [&](const AddressRange& o) { return o.overlaps(old); });

  std::vector<std::string> blockers;
  // Placements over the old range that are live at the same time as a. Each is printed as tensor,
  // extent, live steps, queue position and whether it has relations.
  for (const Placement& p : placements_) {
    const AllocationRecord& other = context_.record(p.allocation);
    if (!p.extent.overlaps(old) || !(r.live_from < other.live_until && other.live_from < r.live_until))
      continue;
    const auto priority = priority_.find(p.allocation);
    blockers.push_back(fmt::format(
        "({}, {}, {}, {}, {}, {}, {})", other.tensor.value, p.extent.start, p.extent.end, other.live_from,
        other.live_until,
        priority == priority_.end() ? std::string("None") : fmt::format("Some({})", priority->second),
        context_.relations(p.allocation) != nullptr));
  }
  // Forbidden range holding the old address, found by linear scan.
  const auto old_forbidden = std::ranges::find_if(
      forbidden, [&](const AddressRange& f) { return f.start <= r.address && r.address < f.end; });

  const auto* relations = context_.relations(a);
  const auto* separations = context_.self_separations(a);
  // Relations and self-separations are counted together.
  const std::size_t relation_count =
      (relations ? relations->size() : 0) + (separations ? separations->size() : 0);

  // Fixed ranges touching any arena, listed as the permanent layout.
  AddressRanges permanent;
  for (const AddressRange& f : fixed_) {
    if (std::ranges::any_of(
            arenas, [&](const SramRegion& arena) { return f.start < arena.end && arena.start < f.end; }))
      permanent.push_back(f);
  }
  std::uint64_t capacity = 0;
  // Summed arena sizes, clamped to the 32-bit maximum.
  for (const SramRegion& arena : arenas) capacity += arena.end > arena.start ? arena.end - arena.start : 0;
  capacity = std::min<std::uint64_t>(capacity, 0xffffffffu);
  // Free space is measured against the time-filtered occupied set, so bytes of placements not live
  // with a count as free.
  const auto [free, largest] = free_space(arenas, occupied);

  // priority_.at(a) finds a: a came from the queue, which only holds entries of order or evicted
  // placements of them.
  return fmt::format(
      "cannot compact tensor {} on tile {} for {}: no arena can hold a {}-byte SRAM allocation with a "
      "{}-byte "
      "static access span at lifetime {}..{} (old=0x{:x}..0x{:x}, old_fits_arena={}, "
      "old_storage_conflict={}, "
      "old_storage_blockers=[{}], old_forbidden={}, relations={}, priority={}, forbidden_start_ranges={}, "
      "forbidden_start_bytes={}, permanent_layout={}, {} bytes capacity, {} bytes free, {}-byte largest "
      "aligned gap)",
      r.tensor.value, tile_, context_.label, r.bytes, context_.footprint(a), r.live_from, r.live_until,
      old.start, old.end, old_fits, optional_pair(conflict == occupied.end() ? nullptr : &*conflict),
      fmt::join(blockers, ", "), optional_pair(old_forbidden == forbidden.end() ? nullptr : &*old_forbidden),
      relation_count, priority_.at(a), forbidden.size(), bytes_inside(forbidden, arenas),
      pair_list(permanent), capacity, free, largest);
}

}  // namespace ipu_runtime::compaction

/*
 * Indexes allocation records by tile so that the owner of an address span can be found quickly.
 * The constructor buckets record indices per tile with a counting sort. Then, in parallel per
 * tile, it sorts them by tensor id, with tensors_by_tile_ as a matching key array. For tiles below
 * tile_count it also lists Home records sorted by address, with a running maximum of their ends.
 * tensor_span picks same-tensor records that contain a span and cover its lifetime. boundary picks
 * Home records containing a span by scanning back from the address. Both hand their candidates to
 * select_owner, which returns the chosen record with the offset into it.
 */
#include "ipu_runtime/packager/allocation_reference_index.hpp"

#include <algorithm>
#include <tuple>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;

// address..address + length; the caller has checked that it does not wrap.
bool contains(const AllocationRecord& record, std::uint32_t address, std::uint32_t end) {
  // The end test is inclusive, so [0x100, 0x140) contains the span from 0x110 to 0x140.
  return record.address <= address && record.end() >= end;
}

}  // namespace

AllocationReferenceIndex::AllocationReferenceIndex(std::span<const AllocationRecord> records,
                                                   std::size_t tile_count)
    : homes_by_tile_(tile_count), running_end_by_tile_(tile_count), records_(records) {
  // Records laid out tile after tile in store order (a counting sort), so
  // each tile's lists are built by one task.
  std::size_t named_tiles = tile_count;
  // Only Home records must lie below tile_count; other records on higher tiles widen named_tiles
  // and get tensor lists but no home lists.
  for (const AllocationRecord& record : records) {
    if (record.tile >= tile_count && record.kind.is_home())
      ipu_common::fatal("allocation reference index: Home allocation tile out of range");
    named_tiles = std::max<std::size_t>(named_tiles, std::size_t{record.tile} + 1);
  }
  // Counts land one slot to the right and are then prefix-summed, so start[t] is tile t's first
  // slot. Records on tiles 1, 0, 1 give counts [0, 1, 2], which become [0, 1, 3].
  std::vector<std::size_t> start(named_tiles + 1, 0);
  for (const AllocationRecord& record : records) ++start[record.tile + 1];
  for (std::size_t t = 0; t < named_tiles; ++t) start[t + 1] += start[t];
  std::vector<std::size_t> by_tile(records.size());
  {
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    // The fill walks records in store order, so each tile's bucket keeps store order.
    for (std::size_t i = 0; i < records.size(); ++i) by_tile[cursor[records[i].tile]++] = i;
  }
  by_tile_.resize(named_tiles);
  tensors_by_tile_.resize(named_tiles);
  // Each task writes only the vectors of its own tile.
  ipu_common::parallel_for_index(named_tiles, [&](std::size_t t) {
    const std::span<const std::size_t> mine(by_tile.data() + start[t], start[t + 1] - start[t]);
    std::vector<std::size_t>& indices = by_tile_[t];
    indices.assign(mine.begin(), mine.end());
    // Ties on tensor are broken by record index, so the order does not depend on the sort.
    std::ranges::sort(indices, [&](std::size_t a, std::size_t b) {
      return std::pair(records[a].tensor.value, a) < std::pair(records[b].tensor.value, b);
    });
    std::vector<std::uint64_t>& tensors = tensors_by_tile_[t];
    tensors.reserve(indices.size());
    // The keys line up with indices one for one, so equal_range positions in records_of map
    // straight into by_tile_.
    for (const std::size_t i : indices) tensors.push_back(records[i].tensor.value);
    // homes_by_tile_ and running_end_by_tile_ have only tile_count entries.
    if (t >= tile_count) return;
    std::vector<std::size_t>& homes = homes_by_tile_[t];
    for (const std::size_t i : mine) {
      if (records[i].kind.is_home()) homes.push_back(i);
    }
    std::ranges::sort(homes, [&](std::size_t a, std::size_t b) {
      const AllocationRecord& x = records[a];
      const AllocationRecord& y = records[b];
      // Ordered by address first, so boundary can upper_bound on address.
      return std::tie(x.address, x.bytes, x.live_from) < std::tie(y.address, y.bytes, y.live_from);
    });
    std::vector<std::uint32_t>& running = running_end_by_tile_[t];
    running.reserve(homes.size());
    std::uint32_t end = 0;
    // running[k] is the largest end among the first k + 1 homes and never decreases; ends 0x200,
    // 0x180, 0x300 give 0x200, 0x200, 0x300.
    for (std::size_t i : homes) {
      end = std::max(end, records[i].end());
      running.push_back(end);
    }
  });
}

std::span<const std::size_t> AllocationReferenceIndex::records_of(ipu_compiler::TensorId tensor,
                                                                  std::uint16_t tile) const {
  // An unknown tile yields no records, not an error.
  if (tile >= by_tile_.size()) return {};
  const std::vector<std::uint64_t>& tensors = tensors_by_tile_[tile];
  const auto [first, last] = std::ranges::equal_range(tensors, tensor.value);
  return std::span(by_tile_[tile]).subspan(static_cast<std::size_t>(first - tensors.begin()),
                                           static_cast<std::size_t>(last - first));
}

std::optional<AllocationOwner> AllocationReferenceIndex::select_owner(std::vector<std::size_t> candidates,
                                                                      std::uint32_t address) const {
  if (candidates.empty()) return std::nullopt;
  // The minimum prefers the fewest bytes, then the latest live_from, then the lowest index.
  const auto key = [&](std::size_t i) {
    // live_from descending: the latest-starting allocation comes first.
    return std::tuple(records_[i].bytes, ~records_[i].live_from, i);
  };
  const std::size_t owner = *std::ranges::min_element(candidates, {}, key);
  const AllocationRecord& o = records_[owner];
  // Each candidate is compared only with the chosen owner: one of equal size and lifetime at
  // another address is ambiguous, while duplicates at the owner's own address pass.
  for (std::size_t c : candidates) {
    const AllocationRecord& r = records_[c];
    if (r.bytes == o.bytes && r.live_from == o.live_from && r.live_until == o.live_until &&
        r.address != o.address) {
      fail("address 0x{:x} has ambiguous allocation ownership", address);
    }
  }
  // Every candidate contains the address, so the owner starts at or below it and the offset does
  // not underflow.
  return AllocationOwner{owner, address - o.address};
}

std::optional<AllocationOwner> AllocationReferenceIndex::tensor_span(ipu_compiler::TensorId tensor,
                                                                     std::uint16_t tile,
                                                                     std::uint32_t address,
                                                                     std::uint32_t length, std::uint64_t from,
                                                                     std::uint64_t until) const {
  const std::optional<std::uint32_t> end = ipu_common::checked_add(address, length);
  if (!end) fail("allocation reference span overflow");
  std::vector<std::size_t> candidates;
  for (std::size_t i : records_of(tensor, tile)) {
    const AllocationRecord& r = records_[i];
    // The record must hold the whole span and be live from at most `from` until at least `until`.
    if (contains(r, address, *end) && r.live_from <= from && r.live_until >= until) candidates.push_back(i);
  }
  return select_owner(std::move(candidates), address);
}

std::optional<AllocationOwner> AllocationReferenceIndex::boundary(std::size_t tile, std::uint32_t address,
                                                                  std::uint32_t length, bool latest) const {
  const std::optional<std::uint32_t> end = ipu_common::checked_add(address, length);
  if (!end) fail("graph boundary span overflow");
  if (tile >= tile_count()) fail("graph boundary tile is outside the allocation index");
  const std::vector<std::size_t>& homes = homes_by_tile_[tile];
  const std::vector<std::uint32_t>& running = running_end_by_tile_[tile];
  // One past the last home starting at or below the address.
  std::size_t position = static_cast<std::size_t>(
      std::ranges::upper_bound(homes, address, {}, [&](std::size_t i) { return records_[i].address; }) -
      homes.begin());
  std::vector<std::size_t> found;
  // Once the running maximum falls below the span end, no earlier home can reach it, so the scan
  // stops there.
  while (position > 0 && running[position - 1] >= *end) {
    --position;
    // The running value is a maximum over earlier homes, so each record still needs its own
    // containment check.
    if (contains(records_[homes[position]], address, *end)) found.push_back(homes[position]);
  }
  if (found.empty()) return std::nullopt;
  // latest keeps the homes with the greatest live_until; otherwise those with the smallest
  // live_from survive, and select_owner breaks any remaining tie.
  if (latest) {
    std::uint64_t last = 0;
    for (std::size_t i : found) last = std::max(last, records_[i].live_until);
    std::erase_if(found, [&](std::size_t i) { return records_[i].live_until != last; });
  } else {
    std::uint64_t first = ipu_compiler::kOpenEnd;
    for (std::size_t i : found) first = std::min(first, records_[i].live_from);
    std::erase_if(found, [&](std::size_t i) { return records_[i].live_from != first; });
  }
  return select_owner(std::move(found), address);
}

}  // namespace ipu_runtime

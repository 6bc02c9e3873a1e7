#include "ipu_compiler/lifetime/allocation_validation.hpp"

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "lifetime/allocation_messages.hpp"
#include "lifetime/model_access.hpp"

namespace ipu_compiler {

namespace {

using lifetime_detail::kNoIndex;
using lifetime_detail::TileKey;

constexpr std::uint64_t kAddressLimit = UINT32_MAX;

// Records of one (tensor, tile) pair chained in store order through `next`.
struct Chain {
  std::size_t head = kNoIndex;
  std::size_t tail = kNoIndex;
};

// The alias-source index: for each (source, tile) that some alias needs, the
// Home and HomeAlias records of that tensor on that tile, in store order.
class AliasSourceIndex {
 public:
  explicit AliasSourceIndex(const std::vector<AllocationRecord>& records) {
    for (const AllocationRecord& record : records) {
      if (record.kind.is_home_alias()) {
        chains_.try_emplace(TileKey{record.kind.source().value, record.tile});
      }
    }
    if (chains_.empty()) return;
    next_.assign(records.size(), kNoIndex);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const AllocationRecord& record = records[i];
      if (!record.kind.is_any_home()) continue;
      auto it = chains_.find(TileKey{record.tensor.value, record.tile});
      if (it == chains_.end()) continue;
      Chain& chain = it->second;
      if (chain.tail == kNoIndex) {
        chain.head = i;
      } else {
        next_[chain.tail] = i;
      }
      chain.tail = i;
    }
  }

  // Index of the first record of (tensor, tile), or kNoIndex.
  std::size_t head(TileKey key) const {
    auto it = chains_.find(key);
    return it == chains_.end() ? kNoIndex : it->second.head;
  }
  std::size_t next(std::size_t index) const { return next_[index]; }

 private:
  absl::flat_hash_map<TileKey, Chain> chains_;
  std::vector<std::size_t> next_;
};

bool backs(const AllocationRecord& candidate, const AllocationRecord& alias) {
  return candidate.address <= alias.address && candidate.end() >= alias.end() &&
         candidate.live_from <= alias.live_from && candidate.live_until >= alias.live_until;
}

// What the sweep reads of a record; the record pass has checked that
// address + bytes does not wrap.
struct SweepEntry {
  std::uint64_t live_from;
  std::uint64_t live_until;
  std::size_t index;  // in the store
  std::uint32_t address;
  std::uint32_t end;
};

// One lifetime event of the overlap sweep. Ends sort before starts at one phase.
struct Event {
  std::uint64_t phase;
  std::uint32_t kind;   // 0 = end, 1 = start
  std::uint32_t index;  // position in the tile's slice
  bool operator<(const Event& other) const {
    return phase != other.phase ? phase < other.phase : kind < other.kind;
  }
};

void sort_events(std::vector<Event>& events) {
  if (events.size() <= 20) {
    // Straight insertion: stable.
    for (std::size_t i = 1; i < events.size(); ++i) {
      Event event = events[i];
      std::size_t j = i;
      for (; j > 0 && event < events[j - 1]; --j) events[j] = events[j - 1];
      events[j] = event;
    }
  } else {
    std::sort(events.begin(), events.end());
  }
}

}  // namespace

void validate_allocations(const Schedule& schedule) {
  const std::vector<AllocationRecord>& records = schedule.allocations.records();
  const std::uint16_t tile_count = schedule.tile_count;

  const AliasSourceIndex aliases(records);

  // Record pass. Records taking part in the sweep are counted per tile first,
  // then laid out tile after tile in store order.
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  std::vector<std::uint8_t> swept(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AllocationRecord& record = records[i];
    if (record.tile >= tile_count) {
      lifetime_detail::throw_outside_tile(record, tile_count);
    }
    if (std::uint64_t{record.address} + record.bytes > kAddressLimit) {
      lifetime_detail::throw_address_overflow(record);
    }
    if (record.bytes == 0 || record.live_from >= record.live_until) continue;
    if (record.kind.is_home_alias()) {
      bool backed = false;
      for (std::size_t c = aliases.head(TileKey{record.kind.source().value, record.tile});
           c != kNoIndex && !backed; c = aliases.next(c)) {
        backed = backs(records[c], record);
      }
      if (!backed) lifetime_detail::throw_alias_not_backed(schedule, i);
      continue;
    }
    swept[i] = 1;
    ++tile_start[record.tile + 1];
  }
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += tile_start[t];
  // The sweep reads each tile's records as one contiguous slice.
  std::vector<SweepEntry> by_tile(tile_start[tile_count]);
  {
    std::vector<std::size_t> cursor(tile_start.begin(), tile_start.end() - 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!swept[i]) continue;
      const AllocationRecord& record = records[i];
      by_tile[cursor[record.tile]++] = {record.live_from, record.live_until, i, record.address,
                                        record.address + record.bytes};
    }
  }

  // Overlap sweep, one task per tile on the pool; the failure of the lowest
  // tile is reported, as a sweep tile by tile would. The live set never holds
  // two overlapping ranges, so a new range only needs comparing with its
  // address neighbours.
  ipu_common::parallel_for_index(tile_count, [&](std::size_t tile) {
    const SweepEntry* slice = by_tile.data() + tile_start[tile];
    const std::size_t count = tile_start[tile + 1] - tile_start[tile];
    if (count < 2) return;
    std::vector<Event> events;
    events.reserve(2 * count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto local = static_cast<std::uint32_t>(k);
      events.push_back({slice[k].live_from, 1, local});
      if (slice[k].live_until != kOpenEnd) events.push_back({slice[k].live_until, 0, local});
    }
    sort_events(events);
    absl::btree_map<std::pair<std::uint32_t, std::size_t>, const SweepEntry*> live;
    for (const Event& event : events) {
      const SweepEntry& entry = slice[event.index];
      const std::pair<std::uint32_t, std::size_t> key{entry.address, entry.index};
      if (event.kind == 0) {
        live.erase(key);
        continue;
      }
      auto upper = live.lower_bound(key);
      const SweepEntry* conflict = nullptr;
      if (upper != live.begin() && std::prev(upper)->second->end > entry.address) {
        conflict = std::prev(upper)->second;
      }
      if (conflict == nullptr && upper != live.end() && upper->second->address < entry.end) {
        conflict = upper->second;
      }
      if (conflict != nullptr) {
        lifetime_detail::throw_overlap(schedule, entry.index, conflict->index);
      }
      live.emplace_hint(upper, key, &entry);
    }
  });
}

}  // namespace ipu_compiler

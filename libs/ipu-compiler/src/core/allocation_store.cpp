// Allocation store: record list edits and the lazily built index that keeps
// the planners' window queries proportional to what they return.
#include "ipu_compiler/core/allocation_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "interval_ops.hpp"
#include "ipu_common/fatal.hpp"

namespace ipu_compiler {
namespace {

using ipu_common::fatal;

// Appends `list` clipped to [start, end) to `out`; `list` is normalised, so
// the clipped part is found by binary search.
void append_clipped(const OccupiedIntervals& list, std::uint32_t start, std::uint32_t end,
                    OccupiedIntervals& out) {
  // The list is sorted and merged, so the partition point is the first interval ending after
  // start. For example, [0,16),[32,48) clipped to [20,40) begins at [32,48) and yields [32,40).
  auto it =
      std::partition_point(list.begin(), list.end(), [&](const SramInterval& i) { return i.end <= start; });
  for (; it != list.end() && it->start < end; ++it) {
    const std::uint32_t lo = std::max(it->start, start);
    const std::uint32_t hi = std::min(it->end, end);
    if (lo < hi) out.push_back({lo, hi});
  }
}

// A record that lies wholly outside the window adds nothing.
void append_record_clipped(const AllocationRecord& record, std::uint32_t start, std::uint32_t end,
                           OccupiedIntervals& out) {
  const std::uint32_t lo = std::max(record.address, start);
  const std::uint32_t hi = std::min(record.end(), end);
  if (lo < hi) out.push_back({lo, hi});
}

}  // namespace

// ---------------------------------------------------------------- index ----

void AllocationStoreIndex::TileIntervals::grow(std::size_t tiles) {
  // This only enlarges the lists. New tiles start empty and not dirty.
  if (lists.size() < tiles) {
    lists.resize(tiles);
    dirty.resize(tiles, false);
  }
}

// Additions only mark the tile dirty. Sorting and merging wait until normalised() is called.
void AllocationStoreIndex::TileIntervals::add(std::uint16_t tile, SramInterval interval) {
  grow(std::size_t{tile} + 1);
  lists[tile].push_back(interval);
  dirty[tile] = true;
}

const OccupiedIntervals& AllocationStoreIndex::TileIntervals::normalised(std::size_t tile) {
  if (dirty[tile]) {
    detail::sort_intervals_if_needed(lists[tile]);
    detail::merge_sorted_intervals(lists[tile]);
    dirty[tile] = false;
  }
  return lists[tile];
}

// Indices in a list are ascending because records are always registered in increasing index order.
// home_indices_for_tensors_since depends on this for its binary search.
std::span<const std::size_t> AllocationStoreIndex::tensor_indices(TensorId tensor) const {
  const auto it = by_tensor_.find(tensor.value);
  if (it == by_tensor_.end()) return {};
  return {it->second.data(), it->second.size()};
}

bool AllocationStoreIndex::meets_every_record(std::uint64_t from, std::uint64_t until) const {
  // A record meets [0, until) unless it starts at or after until or ends at 0.
  const bool ends_at_zero = !by_end_.empty() && by_end_.begin()->first == 0;
  // The test is conservative: live_from_bound_ is never lowered, and by_end_ is ordered, so its
  // first key is the smallest closed end. When both conditions hold, every record satisfies
  // live_from < until and live_until > 0.
  return from == 0 && live_from_bound_ < until && !ends_at_zero;
}

std::span<const std::size_t> AllocationStoreIndex::home_indices(std::uint16_t tile) const {
  // A tile that no home record has reached yields an empty span.
  if (tile >= homes_by_tile_.size()) return {};
  return homes_by_tile_[tile];
}

static bool starts_in(std::span<const SramRegion> regions, const AllocationRecord& record) {
  // Only the start address is tested. A record that begins inside a region counts all of its
  // bytes, even if it runs past the region's end.
  return std::ranges::any_of(
      regions, [&](const SramRegion& r) { return r.start <= record.address && record.address < r.end; });
}

void AllocationStoreIndex::RegionBytes::add(const AllocationRecord& record) {
  if (!starts_in(regions, record)) return;
  if (by_tile.size() <= record.tile) by_tile.resize(std::size_t{record.tile} + 1, 0);
  by_tile[record.tile] += record.bytes;
}

void AllocationStoreIndex::add_resident(const AllocationRecord& record) {
  // The resident cache is updated only if it has already been built; otherwise
  // occupied_intervals_by_tile builds it from scratch later.
  if (resident_intervals_ && record.occupies()) {
    resident_intervals_->add(record.tile, {record.address, record.end()});
  }
}

// Each record goes into exactly one of open_by_from_ (keyed by live_from) or by_end_ (keyed by
// live_until). Both keys are pairs with the index, so equal phases stay distinct. Alias links are
// stored in both directions.
void AllocationStoreIndex::register_record(std::size_t index, const AllocationRecord& record) {
  if (!maximum_tensor_ || *maximum_tensor_ < record.tensor) maximum_tensor_ = record.tensor;
  by_tensor_[record.tensor.value].push_back(index);
  if (record.kind.is_home()) {
    if (homes_by_tile_.size() <= record.tile) homes_by_tile_.resize(std::size_t{record.tile} + 1);
    homes_by_tile_[record.tile].push_back(index);
  }
  // The list is grown even for records that occupy nothing, so intervals_by_tile_ covers every
  // record's tile. The tile-count test in occupied_intervals_by_tile relies on this.
  intervals_by_tile_.grow(std::size_t{record.tile} + 1);
  if (record.occupies()) intervals_by_tile_.add(record.tile, {record.address, record.end()});
  live_from_bound_ = std::max(live_from_bound_, record.live_from);
  if (record.kind.is_home_alias()) {
    alias_links_[record.tensor.value].push_back(record.kind.source());
    alias_links_[record.kind.source().value].push_back(record.tensor);
  }
  if (region_bytes_) region_bytes_->add(record);
  if (record.has_open_end()) {
    open_by_from_.insert({record.live_from, index});
    if (record.live_from == 0) add_resident(record);
  } else {
    by_end_.insert({record.live_until, index});
  }
}

// ---------------------------------------------------------------- store ----

AllocationStore::AllocationStore() = default;
// No index is built here. The first query builds it from the records.
AllocationStore::AllocationStore(std::vector<AllocationRecord> records) : records_(std::move(records)) {}
AllocationStore::~AllocationStore() = default;

// Only the records are copied. The copy starts unpoisoned and rebuilds its own index on demand.
AllocationStore::AllocationStore(const AllocationStore& other) : records_(other.records_) {}

AllocationStore& AllocationStore::operator=(const AllocationStore& other) {
  if (this != &other) {
    records_ = other.records_;
    index_.reset();
    poisoned_.store(false);
  }
  return *this;
}

// The index moves together with the records it numbers, and the source is left empty with no
// index.
AllocationStore::AllocationStore(AllocationStore&& other) noexcept
    : records_(std::move(other.records_)),
      index_(std::move(other.index_)),
      poisoned_(other.poisoned_.load()) {
  other.records_.clear();
}

AllocationStore& AllocationStore::operator=(AllocationStore&& other) noexcept {
  if (this != &other) {
    records_ = std::move(other.records_);
    other.records_.clear();
    index_ = std::move(other.index_);
    poisoned_.store(other.poisoned_.load());
  }
  return *this;
}

void AllocationStore::check_not_poisoned() const {
  if (poisoned_.load(std::memory_order_relaxed)) fatal("allocation store index lock poisoned");
}

// Builds the index under the mutex on first use and returns the lock still held, so callers read
// index_ while holding it. If the build throws, the store is poisoned: every later call is fatal
// instead of using a half-built index.
std::unique_lock<std::mutex> AllocationStore::lock_built() const {
  std::unique_lock<std::mutex> lock(mutex_);
  check_not_poisoned();
  if (!index_) {
    try {
      auto index = std::make_unique<AllocationStoreIndex>();
      for (std::size_t i = 0; i < records_.size(); ++i) index->register_record(i, records_[i]);
      index_ = std::move(index);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }
  return lock;
}

bool AllocationStore::has_index() const {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  return index_ != nullptr;
}

AllocationStore::IndexLock AllocationStore::lock_index() const { return IndexLock(*this, lock_built()); }

// The caller may change anything through the returned reference, so the whole index is dropped and
// rebuilt at the next query.
std::vector<AllocationRecord>& AllocationStore::records_mut() {
  check_not_poisoned();
  index_.reset();
  return records_;
}

void AllocationStore::register_tail(std::size_t first) {
  // Without an index there is nothing to update, because the next lock_built registers every
  // record.
  if (!index_) return;
  for (std::size_t i = first; i < records_.size(); ++i) index_->register_record(i, records_[i]);
}

void AllocationStore::push(AllocationRecord record) {
  check_not_poisoned();
  records_.push_back(record);
  register_tail(records_.size() - 1);
}

void AllocationStore::extend(std::vector<AllocationRecord> records) {
  check_not_poisoned();
  const std::size_t first = records_.size();
  records_.insert(records_.end(), records.begin(), records.end());
  register_tail(first);
}

void AllocationStore::append(AllocationStore& other) {
  check_not_poisoned();
  other.check_not_poisoned();
  // Appending a store to itself does nothing. Otherwise the other store ends up empty with no
  // index.
  if (&other == this) return;
  const std::size_t first = records_.size();
  records_.insert(records_.end(), other.records_.begin(), other.records_.end());
  other.records_.clear();
  other.index_.reset();
  register_tail(first);
}

void AllocationStore::set_resident(std::span<const std::size_t> indices) {
  check_not_poisoned();
  for (std::size_t i : indices) {
    if (i >= records_.size()) fatal(fmt::format("allocation record index {} out of range", i));
    AllocationRecord& record = records_[i];
    // A record that is already resident keeps its index entries. Any other record is re-keyed
    // under phase 0 in open_by_from_ and added to the resident cache.
    if (index_ && !record.is_resident()) {
      if (record.has_open_end()) {
        index_->open_by_from_.erase({record.live_from, i});
      } else {
        index_->by_end_.erase({record.live_until, i});
      }
      index_->open_by_from_.insert({0, i});
      index_->add_resident(record);
    }
    record.live_from = 0;
    record.live_until = kOpenEnd;
  }
}

void AllocationStore::set_resident(std::initializer_list<std::size_t> indices) {
  set_resident(std::span<const std::size_t>(indices.begin(), indices.size()));
}

void AllocationStore::set_live_from(std::span<const std::size_t> indices, std::uint64_t phase) {
  for (std::size_t i : indices) {
    if (i >= records_.size()) fatal(fmt::format("allocation record index {} out of range", i));
    AllocationRecord& record = records_[i];
    // Open records are ordered by live_from; the cache of all open intervals
    // does not depend on it, the resident one does.
    if (index_) index_->live_from_bound_ = std::max(index_->live_from_bound_, phase);
    // Only open records are keyed by live_from. Closed ones sit in by_end_ under live_until and
    // need no change.
    if (index_ && record.has_open_end() && record.live_from != phase) {
      index_->open_by_from_.erase({record.live_from, i});
      index_->open_by_from_.insert({phase, i});
      // A merged cache cannot have one record taken out. A record leaving phase 0 discards the
      // resident cache, which is rebuilt on the next query.
      if (record.live_from == 0) index_->resident_intervals_.reset();
      if (phase == 0) index_->add_resident(record);
    }
    record.live_from = phase;
  }
}

void AllocationStore::set_live_from(std::initializer_list<std::size_t> indices, std::uint64_t phase) {
  set_live_from(std::span<const std::size_t>(indices.begin(), indices.size()), phase);
}

void AllocationStore::change_live_until(std::size_t i, std::uint64_t phase) {
  if (i >= records_.size()) fatal(fmt::format("allocation record index {} out of range", i));
  AllocationRecord& record = records_[i];
  const std::uint64_t old = record.live_until;
  // The record moves between by_end_ and open_by_from_ to match its new end. For example, an open
  // record from phase 0 set to end at 5 is erased from open_by_from_, the resident cache is reset,
  // and it is inserted into by_end_ under 5.
  if (index_ && old != phase) {
    // Only a record live from phase 0 joins or leaves the resident set.
    if (old == kOpenEnd) {
      index_->open_by_from_.erase({record.live_from, i});
      if (record.live_from == 0) index_->resident_intervals_.reset();
    } else {
      index_->by_end_.erase({old, i});
    }
    if (phase == kOpenEnd) {
      index_->open_by_from_.insert({record.live_from, i});
      if (record.live_from == 0) index_->add_resident(record);
    } else {
      index_->by_end_.insert({phase, i});
    }
  }
  record.live_until = phase;
}

void AllocationStore::set_live_until(std::span<const std::size_t> indices, std::uint64_t phase) {
  check_not_poisoned();
  for (std::size_t i : indices) change_live_until(i, phase);
}

void AllocationStore::set_live_until(std::initializer_list<std::size_t> indices, std::uint64_t phase) {
  set_live_until(std::span<const std::size_t>(indices.begin(), indices.size()), phase);
}

// -------------------------------------------------------------- queries ----

std::optional<TensorId> AllocationStore::maximum_tensor_id() const {
  auto lock = lock_built();
  return index_->maximum_tensor();
}

TensorId AllocationStore::next_tensor_id() const {
  const auto maximum = maximum_tensor_id();
  // An empty store gives 1, so this never hands out id 0.
  return maximum ? TensorId(maximum->value + 1) : TensorId(1);
}

std::vector<std::size_t> AllocationStore::indices_for_tensors(
    const absl::flat_hash_set<TensorId>& tensors) const {
  auto lock = lock_built();
  std::vector<std::size_t> out;
  // Results follow the set's iteration order, so indices are grouped by tensor and not sorted
  // overall.
  for (TensorId tensor : tensors) {
    const auto list = index_->tensor_indices(tensor);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

std::vector<std::size_t> AllocationStore::home_indices_for_tensors_since(
    const absl::flat_hash_set<TensorId>& tensors, std::size_t first) const {
  auto lock = lock_built();
  std::vector<std::size_t> out;
  for (TensorId tensor : tensors) {
    const auto list = index_->tensor_indices(tensor);
    // Binary search skips records before first. Any home kind, including aliases, is kept.
    for (auto it = std::lower_bound(list.begin(), list.end(), first); it != list.end(); ++it) {
      if (records_[*it].kind.is_any_home()) out.push_back(*it);
    }
  }
  return out;
}

bool AllocationStore::is_live_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const {
  auto lock = lock_built();
  for (std::size_t i : index_->tensor_indices(tensor)) {
    const AllocationRecord& record = records_[i];
    if (record.tile == tile && record.is_live_at(phase)) return true;
  }
  return false;
}

// A record meets [from, until) when live_from < until and live_until > from. For from 3 and until
// 7, a record live 2..4 is included, and one live 1..3 is not.
std::vector<std::size_t> AllocationStore::overlapping_indices(std::uint64_t from, std::uint64_t until) const {
  if (from >= until) return {};
  auto lock = lock_built();
  std::vector<std::size_t> out;
  const auto& open = index_->open_by_from_;
  // Open records are ordered by live_from, so the scan stops at the first that starts at or after
  // until.
  for (auto it = open.begin(); it != open.end() && it->first < until; ++it) {
    out.push_back(it->second);
  }
  const auto& by_end = index_->by_end_;
  // Keys are ordered first by phase, so {from + 1, 0} is the first closed record ending after
  // from.
  for (auto it = by_end.lower_bound({from + 1, 0}); it != by_end.end(); ++it) {
    if (records_[it->second].live_from < until) out.push_back(it->second);
  }
  return out;
}

std::vector<AllocationRecord> AllocationStore::overlapping_allocations(std::uint64_t from,
                                                                       std::uint64_t until) const {
  const auto indices = overlapping_indices(from, until);
  std::vector<AllocationRecord> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(records_[i]);
  return out;
}

std::vector<OccupiedIntervals> AllocationStore::occupied_intervals_by_tile(std::size_t tile_count,
                                                                           std::uint64_t from,
                                                                           std::uint64_t until,
                                                                           std::uint32_t window_start,
                                                                           std::uint32_t window_end) const {
  std::vector<OccupiedIntervals> out(tile_count);
  if (from >= until) return out;
  auto lock = lock_built();
  AllocationStoreIndex& index = *index_;
  // The second test holds only if no record lies on a tile at or beyond tile_count, because grow
  // covers every record's tile.
  if (index.meets_every_record(from, until) && index.intervals_by_tile_.lists.size() <= tile_count) {
    // Every record meets the window: the all-phase intervals answer.
    auto& intervals = index.intervals_by_tile_;
    for (std::size_t tile = 0; tile < intervals.lists.size(); ++tile) {
      append_clipped(intervals.normalised(tile), window_start, window_end, out[tile]);
    }
    return out;
  }
  // Any exception here poisons the store, and later calls become fatal.
  try {
    const auto add_record = [&](std::size_t i) {
      const AllocationRecord& record = records_[i];
      // This runs only for closed records and for open records starting after phase 0 when the
      // window is not open-ended. In those cases a record beyond the tile count is fatal.
      if (record.tile >= tile_count) {
        fatal(fmt::format("allocation record {} lies on tile {}, beyond the tile count {}", i, record.tile,
                          tile_count));
      }
      append_record_clipped(record, window_start, window_end, out[record.tile]);
    };

    // Copies a per-tile cache clipped to the address window. Tiles beyond the
    // count are skipped for an open-ended window and fatal otherwise.
    const auto add_cache = [&](AllocationStoreIndex::TileIntervals& cache, bool open_ended) {
      for (std::size_t tile = 0; tile < cache.lists.size(); ++tile) {
        if (cache.lists[tile].empty()) continue;
        if (tile >= tile_count) {
          if (open_ended) continue;
          fatal(fmt::format("an allocation record lies on tile {}, beyond the tile count {}", tile,
                            tile_count));
        }
        append_clipped(cache.normalised(tile), window_start, window_end, out[tile]);
      }
    };
    const auto build_cache = [&](auto open_begin, auto open_end) {
      AllocationStoreIndex::TileIntervals cache;
      for (auto it = open_begin; it != open_end; ++it) {
        const AllocationRecord& record = records_[it->second];
        if (record.occupies()) cache.add(record.tile, {record.address, record.end()});
      }
      return cache;
    };

    // Resident records meet every window: their merged intervals are cached.
    // The other open records meet the window when they start before its end;
    // for an open-ended window those on tiles beyond the count are skipped.
    const auto& open = index.open_by_from_;
    const bool open_ended = until == kOpenEnd;
    // Keys of the form {0, i} sort before {1, 0}, which splits the resident records from the later
    // open ones.
    const auto first_later = open.lower_bound({1, 0});
    // The resident cache stays in place until a lifetime change discards it. add_resident keeps it
    // up to date when records are added.
    if (!index.resident_intervals_) index.resident_intervals_ = build_cache(open.begin(), first_later);
    add_cache(*index.resident_intervals_, open_ended);
    for (auto it = first_later; it != open.end() && it->first < until; ++it) {
      if (open_ended && records_[it->second].tile >= tile_count) continue;
      add_record(it->second);
    }

    const auto& by_end = index.by_end_;
    for (auto it = by_end.lower_bound({from + 1, 0}); it != by_end.end(); ++it) {
      if (records_[it->second].live_from < until) add_record(it->second);
    }
    // Records from the three sources can overlap, so each tile's list is sorted and merged again.
    for (auto& list : out) {
      detail::sort_intervals_if_needed(list);
      detail::merge_sorted_intervals(list);
    }
  } catch (...) {
    poisoned_.store(true);
    throw;
  }
  return out;
}

std::vector<OccupiedIntervals> AllocationStore::all_occupied_intervals_by_tile(
    std::size_t tile_count, std::uint32_t window_start, std::uint32_t window_end) const {
  std::vector<OccupiedIntervals> out(tile_count);
  auto lock = lock_built();
  auto& intervals = index_->intervals_by_tile_;
  // Phases are ignored here, and tiles beyond tile_count are dropped without error.
  const std::size_t tiles = std::min(tile_count, intervals.lists.size());
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    append_clipped(intervals.normalised(tile), window_start, window_end, out[tile]);
  }
  return out;
}

absl::flat_hash_set<TensorId> AllocationStore::alias_closure(absl::flat_hash_set<TensorId> tensors) const {
  auto lock = lock_built();
  const auto& links = index_->alias_links_;
  if (links.empty()) return tensors;
  std::vector<TensorId> pending(tensors.begin(), tensors.end());
  // The walk follows alias links in both directions until nothing new appears. Insert's result
  // stops cycles. For example, if A and C are both aliases of B, {A} grows to {A, B, C}.
  while (!pending.empty()) {
    const TensorId tensor = pending.back();
    pending.pop_back();
    const auto it = links.find(tensor.value);
    if (it == links.end()) continue;
    for (TensorId linked : it->second) {
      if (tensors.insert(linked).second) pending.push_back(linked);
    }
  }
  return tensors;
}

std::vector<std::uint64_t> AllocationStore::bytes_by_tile_starting_in(std::size_t tile_count,
                                                                      std::span<const SramRegion> regions,
                                                                      std::uint64_t until) const {
  std::vector<std::uint64_t> bytes(tile_count, 0);
  if (until == 0) return bytes;
  auto lock = lock_built();
  AllocationStoreIndex& index = *index_;
  if (!index.meets_every_record(0, until)) {
    // The lock is released first because overlapping_indices takes the same non-recursive mutex.
    lock.unlock();
    for (const std::size_t i : overlapping_indices(0, until)) {
      const AllocationRecord& record = records_[i];
      if (record.tile < tile_count && starts_in(regions, record)) bytes[record.tile] += record.bytes;
    }
    return bytes;
  }
  auto& cache = index.region_bytes_;
  // The cached sums hold only for the exact region list they were built from. A different list
  // rebuilds them from all records, and register_record keeps them current for records added
  // later.
  if (!cache || !std::ranges::equal(cache->regions, regions)) {
    cache.emplace();
    cache->regions.assign(regions.begin(), regions.end());
    for (const AllocationRecord& record : records_) cache->add(record);
  }
  const std::size_t tiles = std::min(tile_count, cache->by_tile.size());
  std::copy_n(cache->by_tile.begin(), tiles, bytes.begin());
  return bytes;
}

}  // namespace ipu_compiler

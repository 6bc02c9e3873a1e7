// Allocation store: query semantics on small fixtures, and the maintained
// index checked against a plain scan of the records through random edits.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "core/interval_ops.hpp"
#include "ipu_compiler/core/allocation_store.hpp"

namespace ipu_compiler {
namespace {

// Tests AllocationStore, a list of allocation records (kind, tensor, tile, address, bytes, live
// range) with an index that is built lazily. Small fixtures pin down how queries treat phase
// windows, and how occupied intervals per tile are merged, clipped and saturated. They also fix
// when the index exists: some queries build it, push keeps it, and records_mut and copying drop
// it. A seeded random run of 3000 edits then checks every query against plain scans of records().
// The home helper builds a Home record that is live from phase 0 and open-ended unless a range is
// given.
AllocationRecord home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                      std::uint64_t from = 0, std::uint64_t until = kOpenEnd) {
  return AllocationRecord{AllocationKind::home(), TensorId(tensor), tile, address, bytes, from, until};
}

// Returns a sorted copy, so index lists compare equal whatever order the store reports them in.
std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AllocationStoreTest, EmptyStore) {
  const AllocationStore store;
  // With no records, the next id is 1 and there is no maximum.
  EXPECT_EQ(store.next_tensor_id(), TensorId(1));
  EXPECT_FALSE(store.maximum_tensor_id().has_value());
  EXPECT_TRUE(store.overlapping_indices(0, kOpenEnd).empty());
  // Each interval query returns exactly tile_count lists, empty here, for both a bounded and an
  // open-ended window.
  EXPECT_EQ(store.occupied_intervals_by_tile(3, 0, 10, 0, 0xFFFFFFFF), std::vector<OccupiedIntervals>(3));
  EXPECT_EQ(store.occupied_intervals_by_tile(3, 0, kOpenEnd, 0, 0xFFFFFFFF),
            std::vector<OccupiedIntervals>(3));
  EXPECT_EQ(store.all_occupied_intervals_by_tile(2, 0, 0xFFFFFFFF), std::vector<OccupiedIntervals>(2));
}

TEST(AllocationStoreTest, IndexIsBuiltByQueriesOnly) {
  AllocationStore store;
  store.push(home(4, 0, 0x100, 0x10));
  EXPECT_FALSE(store.has_index());
  // An empty window [5,5) is answered without building the index.
  EXPECT_TRUE(store.overlapping_indices(5, 5).empty());
  EXPECT_FALSE(store.has_index());
  // next_tensor_id builds the index and gives the largest tensor plus one, 4 + 1 = 5.
  EXPECT_EQ(store.next_tensor_id(), TensorId(5));
  EXPECT_TRUE(store.has_index());
  // push keeps an index that already exists.
  store.push(home(9, 0, 0x200, 0x10));
  EXPECT_TRUE(store.has_index());
  EXPECT_EQ(store.maximum_tensor_id(), TensorId(9));
  // Writable access drops the index, because records can change behind it; the next query rebuilds
  // it from the edited records, so the maximum falls back to 4.
  store.records_mut()[1].tensor = TensorId(2);
  EXPECT_FALSE(store.has_index());
  EXPECT_EQ(store.maximum_tensor_id(), TensorId(4));
}

TEST(AllocationStoreTest, PhaseWindowBoundaries) {
  AllocationStore store;
  store.push(home(1, 0, 0x100, 0x10, 3, 5));  // ends where the window starts
  store.push(home(2, 0, 0x200, 0x10, 5, 5));  // empty range inside (3, 8)
  store.push(home(3, 0, 0x300, 0x10, 8, 9));  // starts where the window ends
  store.push(home(4, 0, 0x400, 0x10, 0, kOpenEnd));
  store.push(home(5, 0, 0x500, 0x10, 9, kOpenEnd));
  // The window [5,8) leaves out the record ending at 5, the empty range at 5 and the record
  // starting at 8, so only the open-ended record 3 remains.
  EXPECT_EQ(sorted(store.overlapping_indices(5, 8)), (std::vector<std::size_t>{3}));
  // Widening the window to [3,8) takes in record 0 ([3,5)) and the empty range [5,5), which lies
  // strictly inside it.
  EXPECT_EQ(sorted(store.overlapping_indices(3, 8)), (std::vector<std::size_t>{0, 1, 3}));
  // Record 2, which starts at 8, meets [8, open), and so do both open-ended records.
  EXPECT_EQ(sorted(store.overlapping_indices(8, kOpenEnd)), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_TRUE(store.overlapping_indices(5, 5).empty());
  // A reversed window gives nothing, just as an empty one does.
  EXPECT_TRUE(store.overlapping_indices(7, 2).empty());
  // overlapping_allocations returns the matching records themselves rather than their indices.
  const auto records = store.overlapping_allocations(5, 8);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tensor, TensorId(4));
}

TEST(AllocationStoreTest, IntervalsMergeClipAndSaturate) {
  AllocationStore store;
  store.push(home(1, 1, 0x100, 0x100, 0, 4));
  store.push(home(2, 1, 0x200, 0x100, 2, 6));              // touches the first
  store.push(home(3, 1, 0x800, 0, 0, 6));                  // occupies nothing
  store.push(home(4, 2, 0xFFFFFF00, 0x200, 0, kOpenEnd));  // saturates at 2^32 - 1
  store.push(home(5, 0, 0x1000, 0x100, 1, kOpenEnd));
  // Every record meets [0,6) as well as [0, open), so the bounded and the open window must give
  // the same lists.
  for (std::uint64_t until : {std::uint64_t{6}, kOpenEnd}) {
    SCOPED_TRACE(until);
    const auto lists = store.occupied_intervals_by_tile(3, 0, until, 0, 0xFFFFFFFF);
    EXPECT_EQ(lists[0], (OccupiedIntervals{{0x1000, 0x1100}}));
    // On tile 1, [0x100,0x200) and [0x200,0x300) touch and merge into one interval; the zero-byte
    // record adds nothing.
    EXPECT_EQ(lists[1], (OccupiedIntervals{{0x100, 0x300}}));
    // 0xFFFFFF00 + 0x200 passes 2^32, so the end saturates at 0xFFFFFFFF instead of wrapping.
    EXPECT_EQ(lists[2], (OccupiedIntervals{{0xFFFFFF00, 0xFFFFFFFF}}));
    // Clipping to [0x180,0x1080) cuts tile 0 at 0x1080 and raises tile 1's start to 0x180; tile
    // 2's interval lies above the upper bound and vanishes.
    const auto clipped = store.occupied_intervals_by_tile(3, 0, until, 0x180, 0x1080);
    EXPECT_EQ(clipped[0], (OccupiedIntervals{{0x1000, 0x1080}}));
    EXPECT_EQ(clipped[1], (OccupiedIntervals{{0x180, 0x300}}));
    EXPECT_TRUE(clipped[2].empty());
  }
  // The zero-byte record is still found by tensor and lifetime queries.
  EXPECT_TRUE(store.is_live_at(TensorId(3), 1, 5));
  // is_live_at takes tensor, tile and phase; the live range [0,6) excludes phase 6, and a
  // different tile never matches.
  EXPECT_FALSE(store.is_live_at(TensorId(3), 1, 6));
  EXPECT_FALSE(store.is_live_at(TensorId(3), 2, 5));
  EXPECT_EQ(store.indices_for_tensors({TensorId(3)}), (std::vector<std::size_t>{2}));
  // All-phase intervals; tiles beyond the count are left out.
  const auto all = store.all_occupied_intervals_by_tile(2, 0, 0xFFFFFFFF);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (OccupiedIntervals{{0x100, 0x300}}));
}

TEST(AllocationStoreTest, OpeningAndClosingLifetimes) {
  AllocationStore store;
  store.push(home(1, 0, 0x100, 0x100, 2, 4));
  store.push(home(2, 0, 0x400, 0x100, 0, kOpenEnd));
  // Build the index and the open-interval cache first.
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 4, kOpenEnd, 0, 0x10000)[0],
            (OccupiedIntervals{{0x400, 0x500}}));
  // Opening record 0's lifetime must show up in the cached results straight away.
  store.set_live_until({0}, kOpenEnd);
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 4, kOpenEnd, 0, 0x10000)[0],
            (OccupiedIntervals{{0x100, 0x200}, {0x400, 0x500}}));
  store.set_live_until({0}, kOpenEnd);  // opening twice reports the record once
  EXPECT_EQ(sorted(store.overlapping_indices(4, kOpenEnd)), (std::vector<std::size_t>{0, 1}));
  // Closing at 7 gives [2,7): the record is absent from [7, open) but still present in [6, open).
  store.set_live_until({0}, 7);
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 7, kOpenEnd, 0, 0x10000)[0],
            (OccupiedIntervals{{0x400, 0x500}}));
  EXPECT_EQ(store.occupied_intervals_by_tile(1, 6, kOpenEnd, 0, 0x10000)[0],
            (OccupiedIntervals{{0x100, 0x200}, {0x400, 0x500}}));
  // Record 1 now starts at 5, so it no longer meets [0,5).
  store.set_live_from({1}, 5);
  EXPECT_EQ(sorted(store.overlapping_indices(0, 5)), (std::vector<std::size_t>{0}));
  // After set_resident, both records meet [0,1) even though their live_from values were 2 and 5,
  // and the index counts both as open-ended.
  store.set_resident({0, 1});
  EXPECT_TRUE(store[0].is_resident());
  EXPECT_EQ(sorted(store.overlapping_indices(0, 1)), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(store.lock_index().index().open_count(), 2u);
}

TEST(AllocationStoreTest, TensorQueries) {
  AllocationStore store;
  store.push(home(7, 0, 0x100, 0x10));
  // An exchange-staging record and a home-alias record, both of tensor 7, sit on tile 1.
  store.push(AllocationRecord{AllocationKind::exchange_staging(3), TensorId(7), 1, 0x50000, 0x10, 3, 4});
  store.push(home(8, 1, 0x200, 0x10));
  store.push(AllocationRecord{AllocationKind::home_alias(TensorId(8)), TensorId(7), 1, 0x200, 8, 4, 9});
  // Indices come back in record order.
  EXPECT_EQ(store.indices_for_tensors({TensorId(7)}), (std::vector<std::size_t>{0, 1, 3}));
  // The unknown tensor 99 adds nothing.
  EXPECT_EQ(sorted(store.indices_for_tensors({TensorId(7), TensorId(8), TensorId(99)})),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  // These results include the alias record 3 as a home record and leave out the staging record 1.
  EXPECT_EQ(store.home_indices_for_tensors_since({TensorId(7)}, 1), (std::vector<std::size_t>{3}));
  EXPECT_EQ(sorted(store.home_indices_for_tensors_since({TensorId(7), TensorId(8)}, 0)),
            (std::vector<std::size_t>{0, 2, 3}));
  // The staging record [3,4) makes tensor 7 live on tile 1 at phase 3; by phase 9 both of its
  // tile-1 records have ended.
  EXPECT_TRUE(store.is_live_at(TensorId(7), 1, 3));
  EXPECT_FALSE(store.is_live_at(TensorId(7), 1, 9));
  const auto lock = store.lock_index();
  // home_indices for tile 1 lists only the plain Home record 2, not the alias record 3 on the same
  // tile.
  EXPECT_EQ(
      std::vector<std::size_t>(lock.index().home_indices(1).begin(), lock.index().home_indices(1).end()),
      (std::vector<std::size_t>{2}));
}

TEST(AllocationStoreTest, CopyExtendAndAppend) {
  AllocationStore store;
  store.push(home(1, 0, 0x100, 0x10, 0, 2));
  (void)store.maximum_tensor_id();
  AllocationStore copy = store;
  EXPECT_FALSE(copy.has_index());
  copy.extend({home(2, 0, 0x200, 0x10), home(3, 1, 0x300, 0x10, 1, 3)});
  EXPECT_EQ(store.size(), 1u);
  // append moves the copy's records in and leaves the copy empty, with its next id back at 1.
  store.append(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.next_tensor_id(), TensorId(1));
  ASSERT_EQ(store.size(), 4u);
  // Record 1 is the copied version of record 0, so the two compare equal.
  EXPECT_EQ(store[1], store[0]);
  EXPECT_EQ(store.maximum_tensor_id(), TensorId(3));
  // Records 0 and 1 end at 2, so [2,3) meets only record 2 (open) and record 3 ([1,3)).
  EXPECT_EQ(sorted(store.overlapping_indices(2, 3)), (std::vector<std::size_t>{2, 3}));
}

TEST(AllocationStoreDeathTest, FatalMisuse) {
  // The threadsafe style re-executes the test binary for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AllocationStore store;
  store.push(home(1, 5, 0x100, 0x10, 0, 4));
  // Index 1 is out of range in a one-record store.
  EXPECT_DEATH(store.set_live_until({1}, 3), "out of range");
  // A record on tile 5 meets [0,2) while the tile count is 4, which aborts.
  EXPECT_DEATH((void)store.occupied_intervals_by_tile(4, 0, 2, 0, 0x1000), "tile count");
}

// ---- the maintained index against a scan of the records ----

std::vector<OccupiedIntervals> scan_intervals(const std::vector<AllocationRecord>& records, std::size_t tiles,
                                              std::uint64_t from, std::uint64_t until, std::uint32_t lo,
                                              std::uint32_t hi) {
  std::vector<OccupiedIntervals> out(tiles);
  // An empty or reversed window gives one empty list per tile, matching the store.
  if (from >= until) return out;
  for (const auto& r : records) {
    if (!r.meets(from, until)) continue;
    // Clips each record to [lo,hi) and keeps only the part that is left.
    const std::uint32_t a = std::max(r.address, lo);
    const std::uint32_t b = std::min(r.end(), hi);
    if (a < b) out[r.tile].push_back({a, b});
  }
  for (auto& list : out) {
    // Sorting and then merging mirrors the form the store returns: ordered, with touching or
    // overlapping intervals joined.
    detail::sort_intervals(list);
    detail::merge_sorted_intervals(list);
  }
  return out;
}

std::vector<std::size_t> scan_overlapping(const std::vector<AllocationRecord>& records, std::uint64_t from,
                                          std::uint64_t until) {
  std::vector<std::size_t> out;
  // Indices are pushed in ascending order, so callers compare them with the store's sorted output.
  if (from >= until) return out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].meets(from, until)) out.push_back(i);
  }
  return out;
}

TEST(AllocationStoreTest, MaintainedIndexMatchesAScanThroughRandomEdits) {
  constexpr std::size_t kTiles = 6;
  // A fixed seed makes a failing step reproducible from its number.
  std::mt19937_64 rng(12345);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  // One phase in eight is open-ended; the rest fall in 0..29.
  auto phase = [&]() -> std::uint64_t { return pick(8) == 0 ? kOpenEnd : pick(30); };
  auto random_record = [&]() {
    const std::uint64_t from = pick(25);
    // One record in five is open-ended; the others last 0 to 7 phases, so empty ranges occur.
    const std::uint64_t until = pick(5) == 0 ? kOpenEnd : from + pick(8);
    const auto kind =
        pick(3) == 0 ? AllocationKind::home_alias(TensorId(1 + pick(40))) : AllocationKind::home();
    return AllocationRecord{kind,
                            TensorId(1 + pick(40)),
                            static_cast<std::uint16_t>(pick(kTiles)),
                            static_cast<std::uint32_t>(pick(64) * 0x40),
                            static_cast<std::uint32_t>(pick(5) * 0x30),
                            from,
                            until};
  };

  AllocationStore store;
  for (int step = 0; step < 3000; ++step) {
    const std::size_t size = store.size();
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        store.push(random_record());
        break;
      case 3:
        store.extend({random_record(), random_record()});
        break;
      case 4: {
        AllocationStore other;
        other.push(random_record());
        (void)other.next_tensor_id();
        store.append(other);
        break;
      }
      case 5:
        // The two indices may be equal, which exercises duplicate entries.
        if (size) store.set_live_until({pick(size), pick(size)}, phase());
        break;
      case 6:
        if (size) store.set_live_from({pick(size)}, pick(30));
        break;
      case 7:
        if (size) store.set_resident({pick(size)});
        break;
      case 8:
        // A rare direct edit through records_mut drops the index, so later queries cover a
        // rebuild.
        if (size && pick(20) == 0) store.records_mut()[pick(size)].address += 0x40;
        break;
      default:
        break;
    }
    const std::uint64_t from = pick(32);
    // until may fall below from, which covers reversed windows.
    const std::uint64_t until = pick(3) == 0 ? kOpenEnd : pick(34);
    const auto& records = store.records();
    ASSERT_EQ(sorted(store.overlapping_indices(from, until)), scan_overlapping(records, from, until))
        << "step " << step;
    const std::uint32_t lo = static_cast<std::uint32_t>(pick(16) * 0x40);
    // hi is never below lo; when they are equal the clip range is empty.
    const std::uint32_t hi = lo + static_cast<std::uint32_t>(pick(48) * 0x40);
    // Checks the index against the scan for a random window.
    ASSERT_EQ(store.occupied_intervals_by_tile(kTiles, from, until, lo, hi),
              scan_intervals(records, kTiles, from, until, lo, hi))
        << "step " << step;
    // Windows from phase 0 take the all-phase intervals when every record
    // meets them.
    ASSERT_EQ(store.occupied_intervals_by_tile(kTiles, 0, until, lo, hi),
              scan_intervals(records, kTiles, 0, until, lo, hi))
        << "step " << step;
    // The two regions may overlap, and the scan counts a record once when its start address lies
    // in either of them.
    const std::vector<SramRegion> regions{{lo, hi, true}, {0x800, 0x900, false}};
    // The tile count is one short, so records on tile 5 stay uncounted.
    std::vector<std::uint64_t> region_bytes(kTiles - 1, 0);
    for (std::size_t i : scan_overlapping(records, 0, until)) {
      const auto& r = records[i];
      const bool inside = (lo <= r.address && r.address < hi) || (0x800 <= r.address && r.address < 0x900);
      if (inside && r.tile < kTiles - 1) region_bytes[r.tile] += r.bytes;
    }
    ASSERT_EQ(store.bytes_by_tile_starting_in(kTiles - 1, regions, until), region_bytes) << "step " << step;
    if (step % 10 == 0) {
      const absl::flat_hash_set<TensorId> start{TensorId(1 + pick(40)), TensorId(1 + pick(40))};
      absl::flat_hash_set<TensorId> closed = start;
      // Grows the set to a fixed point: an alias record links its tensor and its source in both
      // directions.
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto& r : records) {
          if (!r.kind.is_home_alias()) continue;
          if (closed.contains(r.tensor) || closed.contains(r.kind.source())) {
            grew |= closed.insert(r.tensor).second;
            grew |= closed.insert(r.kind.source()).second;
          }
        }
      }
      ASSERT_EQ(store.alias_closure(start), closed) << "step " << step;
    }
    if (step % 50 == 0) {
      std::vector<AllocationRecord> everywhere = records;
      // all_occupied_intervals_by_tile ignores lifetimes, so the reference scan makes every record
      // live over all phases.
      for (auto& r : everywhere) r.live_from = 0, r.live_until = kOpenEnd;
      ASSERT_EQ(store.all_occupied_intervals_by_tile(kTiles, lo, hi),
                scan_intervals(everywhere, kTiles, 0, kOpenEnd, lo, hi));
      const TensorId tensor(1 + pick(40));
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].tensor == tensor) expected.push_back(i);
      }
      // Expected indices are in record order, unsorted.
      ASSERT_EQ(store.indices_for_tensors({tensor}), expected);
      std::optional<TensorId> maximum;
      // An empty store has no maximum.
      for (const auto& r : records) maximum = maximum ? std::max(*maximum, r.tensor) : r.tensor;
      ASSERT_EQ(store.maximum_tensor_id(), maximum);
    }
  }
}

}  // namespace
}  // namespace ipu_compiler

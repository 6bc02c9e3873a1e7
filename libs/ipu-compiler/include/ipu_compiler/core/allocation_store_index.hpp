// AllocationStoreIndex: the allocation store's lazily built index (per-tensor
// record lists, Home records per tile, all-phase intervals per tile, open and
// finite-end records ordered for phase-window queries). Built and maintained
// by AllocationStore; memory-constraint resolution reads it through
// AllocationStore::lock_index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

class AllocationStoreIndex {
 public:
  // Largest tensor identifier among the records.
  std::optional<TensorId> maximum_tensor() const noexcept { return maximum_tensor_; }
  // Indices of the tensor's records, ascending.
  std::span<const std::size_t> tensor_indices(TensorId tensor) const;
  // Indices of the Home records (not aliases, not staging) on the tile.
  std::span<const std::size_t> home_indices(std::uint16_t tile) const;
  // Number of records whose live_until is currently the open end.
  std::size_t open_count() const noexcept { return open_by_from_.size(); }

 private:
  friend class AllocationStore;
  using Key = std::pair<std::uint64_t, std::size_t>;  // (phase, record index)

  void register_record(std::size_t index, const AllocationRecord& record);
  // Whether every record's live range meets the phase window [from, until).
  bool meets_every_record(std::uint64_t from, std::uint64_t until) const;
  // Adds a record that has just become resident to the resident cache.
  void add_resident(const AllocationRecord& record);

  std::optional<TensorId> maximum_tensor_;
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::size_t, 2>> by_tensor_;
  std::vector<std::vector<std::size_t>> homes_by_tile_;
  // Per-tile interval lists that are normalised lazily: `dirty[t]` is set
  // when an interval was appended to tile t since its last normalisation.
  struct TileIntervals {
    std::vector<OccupiedIntervals> lists;
    std::vector<bool> dirty;
    void add(std::uint16_t tile, SramInterval interval);
    void grow(std::size_t tiles);
    const OccupiedIntervals& normalised(std::size_t tile);
  };

  // Every occupying record's interval per tile, any kind and phase.
  TileIntervals intervals_by_tile_;
  // Open-ended records keyed by (live_from, index): each record once.
  absl::btree_set<Key> open_by_from_;
  // Finite-end records keyed by (live_until, index): each record once.
  absl::btree_set<Key> by_end_;
  // Merged intervals of the resident records (open end, live_from 0) per
  // tile: grown as records join that set, dropped when one leaves it.
  std::optional<TileIntervals> resident_intervals_;
  // No record has a live_from above this bound (it only grows).
  std::uint64_t live_from_bound_ = 0;
  // Tensors linked by a HomeAlias record, both ways (alias to source and
  // source to alias), one entry per record.
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<TensorId, 2>> alias_links_;
  // Bytes per tile of every record whose address lies in one of `regions`;
  // kept for the last region list asked for, grown as records arrive.
  struct RegionBytes {
    std::vector<SramRegion> regions;
    std::vector<std::uint64_t> by_tile;
    void add(const AllocationRecord& record);
  };
  std::optional<RegionBytes> region_bytes_;
};

}  // namespace ipu_compiler

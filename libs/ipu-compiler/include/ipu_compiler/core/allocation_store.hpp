// AllocationStore: a schedule's list of allocation records (append-only, so
// record indices are stable) with the queries the planners make after every
// operator: fresh tensor identifiers, records of tensors, records and
// occupied SRAM intervals per tile in a phase window. Queries build an index
// lazily under a lock (they take the store by const reference); edits keep a
// built index current. A copy copies the records only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/allocation_store_index.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

class AllocationStore {
 public:
  AllocationStore();
  explicit AllocationStore(std::vector<AllocationRecord> records);
  ~AllocationStore();
  // Copies the records; the copy has its own lock and no index.
  AllocationStore(const AllocationStore& other);
  AllocationStore& operator=(const AllocationStore& other);
  // Moves the records and the index.
  AllocationStore(AllocationStore&& other) noexcept;
  AllocationStore& operator=(AllocationStore&& other) noexcept;

  // ---- records ----
  const std::vector<AllocationRecord>& records() const noexcept { return records_; }
  // Mutable access for editing records in place; drops the index (it is
  // rebuilt by the next query).
  std::vector<AllocationRecord>& records_mut();
  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return records_.empty(); }
  const AllocationRecord& operator[](std::size_t index) const { return records_[index]; }
  auto begin() const noexcept { return records_.begin(); }
  auto end() const noexcept { return records_.end(); }

  // ---- edits (exclusive access; keep a built index current, never build it) ----
  void push(AllocationRecord record);
  void extend(std::vector<AllocationRecord> records);
  // Moves all of other's records to the end of this store, leaving it empty.
  void append(AllocationStore& other);
  // live_from 0 and the open end for each listed record. An index out of
  // range stops the run.
  void set_resident(std::span<const std::size_t> indices);
  void set_resident(std::initializer_list<std::size_t> indices);
  void set_live_from(std::span<const std::size_t> indices, std::uint64_t phase);
  void set_live_from(std::initializer_list<std::size_t> indices, std::uint64_t phase);
  // The open end (kOpenEnd) allowed.
  void set_live_until(std::span<const std::size_t> indices, std::uint64_t phase);
  void set_live_until(std::initializer_list<std::size_t> indices, std::uint64_t phase);

  // ---- queries (build the index on first use) ----
  std::optional<TensorId> maximum_tensor_id() const;
  // maximum + 1, or 1 for an empty store.
  TensorId next_tensor_id() const;
  // Every record of the listed tensors: per tensor ascending, tensors in no
  // particular order.
  std::vector<std::size_t> indices_for_tensors(const absl::flat_hash_set<TensorId>& tensors) const;
  // indices_for_tensors restricted to indices >= first of kind Home or HomeAlias.
  std::vector<std::size_t> home_indices_for_tensors_since(const absl::flat_hash_set<TensorId>& tensors,
                                                          std::size_t first) const;
  // Some record of the tensor on the tile (any kind) is live at the phase.
  bool is_live_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // Records with live_from < until and live_until > from (until may be
  // kOpenEnd), each once, in no particular order; empty when from >= until.
  std::vector<std::size_t> overlapping_indices(std::uint64_t from, std::uint64_t until) const;
  std::vector<AllocationRecord> overlapping_allocations(std::uint64_t from, std::uint64_t until) const;
  // Per tile (tile_count lists): the intervals of the records meeting the
  // phase window, clipped to [window_start, window_end), normalised. A record
  // meeting the window on a tile not below tile_count stops the run.
  std::vector<OccupiedIntervals> occupied_intervals_by_tile(std::size_t tile_count, std::uint64_t from,
                                                            std::uint64_t until, std::uint32_t window_start,
                                                            std::uint32_t window_end) const;
  // The same over every record regardless of phase; records on tiles not
  // below tile_count are left out.
  std::vector<OccupiedIntervals> all_occupied_intervals_by_tile(std::size_t tile_count,
                                                                std::uint32_t window_start,
                                                                std::uint32_t window_end) const;

  // The tensors together with every tensor linked to one of them through
  // HomeAlias records (alias to source and source to alias), transitively.
  absl::flat_hash_set<TensorId> alias_closure(absl::flat_hash_set<TensorId> tensors) const;
  // Per tile (tile_count entries): the bytes of the records meeting the phase
  // window [0, until) whose address lies in one of the regions; records on
  // tiles not below tile_count are left out.
  std::vector<std::uint64_t> bytes_by_tile_starting_in(std::size_t tile_count,
                                                       std::span<const SramRegion> regions,
                                                       std::uint64_t until) const;

  // Holds the store's lock (building the index if absent) for as long as it
  // lives; memory-constraint resolution reads the index through it. The lock
  // is not re-entrant: do not call the store's queries while holding one.
  class IndexLock {
   public:
    const std::vector<AllocationRecord>& records() const noexcept { return store_->records_; }
    const AllocationStoreIndex& index() const noexcept { return *store_->index_; }

   private:
    friend class AllocationStore;
    IndexLock(const AllocationStore& store, std::unique_lock<std::mutex> lock)
        : store_(&store), lock_(std::move(lock)) {}
    const AllocationStore* store_;
    std::unique_lock<std::mutex> lock_;
  };
  IndexLock lock_index() const;

  // Whether the index is currently built (diagnostics and tests).
  bool has_index() const;

 private:
  std::unique_lock<std::mutex> lock_built() const;
  void check_not_poisoned() const;
  void register_tail(std::size_t first);
  void change_live_until(std::size_t index, std::uint64_t phase);

  std::vector<AllocationRecord> records_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<AllocationStoreIndex> index_;
  mutable std::atomic<bool> poisoned_{false};
};

}  // namespace ipu_compiler

// The record-and-replay session of resident placements carried by a copy of a
// MemoryPolicy. In Record mode the planners of one instance of a repeated layer
// append their decisions to a ResidentPlacementTemplate; in Replay mode every
// instance gets the same decisions back in the same order. All copies of one
// policy share the template's lists and the session's two atomic cursors, so
// the decisions of one instance are counted across every planner call that
// received a copy.
//
// Users:
// - the appended GEMM takes its resident tile rotation through
//   `take_gemm_index` and then either `replay_gemm_rotation` (Replay) or, after
//   choosing a rotation with `allocation_base`, `instance_count` and
//   `transient_headroom`, `record_gemm_decision` (Record);
// - the LayerNorm planner takes its owner tile through
//   MemoryPolicy::select_repeated_resident_owner;
// - the run program creates sessions with MemoryPolicy::record_resident_placement
//   and MemoryPolicy::replay_resident_placement_instance and closes an instance
//   with MemoryPolicy::finish_resident_placement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ipu_compiler/memory/resident_placement.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "ipu_compiler/memory/shared_byte_counts.hpp"

namespace ipu_compiler {

enum class ResidentPlacementMode : std::uint8_t { Record, Replay };

class ResidentPlacementSession {
 public:
  ResidentPlacementMode mode() const noexcept { return mode_; }
  // Record: the schedule's allocation count when recording began (the first
  // allocation of the recorded instance). Replay: 0.
  std::size_t allocation_base() const noexcept { return allocation_base_; }
  std::size_t instance_count() const noexcept { return instance_count_; }  // n >= 1
  std::size_t instance_index() const noexcept { return instance_index_; }  // i < n; 0 when recording
  // Record: per-tile bytes to keep free, one per tile. Replay: empty.
  const SharedByteCounts& transient_headroom() const noexcept { return transient_headroom_; }
  // The template whose lists this session shares.
  const ResidentPlacementTemplate& placement_template() const noexcept { return template_; }

  // Current cursor values (the index the next decision will take).
  std::size_t gemm_cursor() const noexcept;
  std::size_t owner_cursor() const noexcept;

  // GEMM decision step, first move (both modes): the index of this GEMM's
  // decision. The cursor advances even when the step later fails.
  std::size_t take_gemm_index() const noexcept;

  // Replay: the rotation recorded at `index`, after checking that the recorded
  // key equals `key`. Memory errors "resident placement instance has an
  // unexpected operation at index {}" and "resident placement operation {}
  // changed from {:?} to {:?}". Calling it on a recording session throws
  // std::logic_error.
  std::uint16_t replay_gemm_rotation(std::size_t index, const ResidentPlacementKey& key) const;

  // Record: appends (a shared copy of the per-tile bytes, key, rotation) as the
  // decision at `index`. Memory error "resident placement template was recorded
  // out of order" when the list's length is not `index`. Calling it on a
  // replaying session throws std::logic_error.
  void record_gemm_decision(std::size_t index, std::span<const std::uint64_t> resident_bytes_by_tile,
                            const ResidentPlacementKey& key, std::uint16_t rotation) const;

 private:
  friend struct MemoryPolicy;

  ResidentPlacementSession(ResidentPlacementMode mode, ResidentPlacementTemplate placement_template,
                           SharedByteCounts transient_headroom, std::size_t allocation_base,
                           std::size_t instance_count, std::size_t instance_index);

  // Owner selection once the tile has been checked (see MemoryPolicy).
  std::uint16_t select_owner(const ResidentOwnerKey& key, std::uint16_t tile_count, std::uint16_t tile) const;
  // Checks that the instance took exactly the recorded decisions.
  void finish() const;

  ResidentPlacementTemplate template_;
  std::shared_ptr<std::atomic<std::size_t>> gemm_cursor_;
  std::shared_ptr<std::atomic<std::size_t>> owner_cursor_;
  SharedByteCounts transient_headroom_;
  std::size_t allocation_base_ = 0;
  std::size_t instance_count_ = 1;
  std::size_t instance_index_ = 0;
  ResidentPlacementMode mode_ = ResidentPlacementMode::Record;
};

}  // namespace ipu_compiler

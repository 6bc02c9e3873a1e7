// The tile memory policy: where in a tile's SRAM resident data (live for the
// whole schedule) and transient data may go, each as a preference-ordered list
// of regions with a fill direction, plus the optional record-and-replay session
// of resident placements and a per-tile projection of resident bytes.
//
// The run program builds one with `ipu21` or `contiguous`; the planners that
// place resident data (appended GEMMs, the LayerNorm planner) receive copies.
// Copies copy the region lists and share the projection and the session's
// state. The policy also measures resident capacity, permanent bytes and
// transient peaks, drives record and replay of a ResidentPlacementTemplate,
// and runs the two rotation optimisers over a recorded template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_compiler/memory/resident_placement.hpp"
#include "ipu_compiler/memory/resident_placement_session.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "ipu_compiler/memory/shared_byte_counts.hpp"

namespace ipu_compiler {

// The SRAM elements of an "ipu21" tile that MemoryPolicy::ipu21 knows.
enum class Ipu21SramElement : std::uint8_t {
  OrdinaryLow = 0,   // [base, 0x80000): top-down in both lists
  Interleaved = 1,   // [0x80000, 0x88000): top-down resident, bottom-up transient
  OrdinaryHigh = 2,  // [0x88000, limit): top-down resident, bottom-up transient
};

struct MemoryPolicy {
  std::vector<SramRegion> resident_regions;   // in preference order
  std::vector<SramRegion> transient_regions;  // in preference order
  std::optional<ResidentPlacementSession> placement_session;
  SharedByteCounts projected_resident_bytes;  // one per tile, or empty

  // ---- construction and measurement -------------------------------------

  // Regions from two preference orders of the ipu21 elements. Memory error
  // "invalid allocatable IPU21 SRAM bounds" unless base < 0x80000,
  // 0x88001 <= limit <= 0xE8000 and both orders are non-empty without repeats.
  static MemoryPolicy ipu21(std::uint32_t base, std::uint32_t limit,
                            const std::vector<Ipu21SramElement>& resident_order,
                            const std::vector<Ipu21SramElement>& transient_order);

  // One resident region [start, end) top-down and one transient region bottom-up.
  // Checks nothing.
  static MemoryPolicy contiguous(std::uint32_t start, std::uint32_t end);

  // Memory error "invalid tile-memory policy" unless both lists are non-empty
  // and every region has start < end.
  void validate() const;

  // A copy whose projection is a new shared list holding `bytes`.
  MemoryPolicy with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const;

  // Size of the union of the resident regions.
  std::uint64_t resident_capacity_bytes() const;

  // Per tile, the resident-region bytes of the permanent home allocations with
  // index in [first, last).
  std::vector<std::uint64_t> permanent_bytes_by_tile(const Schedule& schedule, std::size_t first,
                                                     std::size_t last) const;

  // Per tile, the largest number of transient-region bytes that non-permanent
  // home allocations hold at one phase in [from_phase, until_phase).
  std::vector<std::uint64_t> transient_peak_bytes_by_tile(const Schedule& schedule, std::size_t from_phase,
                                                          std::size_t until_phase) const;

  // ---- record and replay -------------------------------------------------

  // `record_resident_placement_with_transient_headroom` with a headroom of one
  // 0 per tile of the schedule.
  MemoryPolicy record_resident_placement(ResidentPlacementTemplate& placement_template,
                                         const Schedule& schedule, std::size_t instances) const;

  // Empties the template and returns a recording copy for `instances`
  // instances, whose allocation base is the schedule's allocation count.
  MemoryPolicy record_resident_placement_with_transient_headroom(
      ResidentPlacementTemplate& placement_template, const Schedule& schedule, std::size_t instances,
      std::vector<std::uint64_t> headroom) const;

  // `replay_resident_placement_instance` for instance 0 of 1.
  MemoryPolicy replay_resident_placement(const ResidentPlacementTemplate& placement_template) const;

  // A replaying copy for instance `instance` of `instances`.
  MemoryPolicy replay_resident_placement_instance(const ResidentPlacementTemplate& placement_template,
                                                  std::size_t instance, std::size_t instances) const;

  // Checks that the instance took exactly the recorded number of decisions;
  // succeeds without a session.
  void finish_resident_placement() const;

  // The owner tile of resident owned data (LayerNorm parameters). Without a
  // session: `tile`. Recording: records (key, tile) and returns `tile`.
  // Replaying: the recorded tile shifted by floor(tile_count x i / n).
  std::uint16_t select_repeated_resident_owner(const ResidentOwnerKey& key, std::uint16_t tile_count,
                                               std::uint16_t tile) const;

  // Free resident bytes per tile once all `instances` instances hold their
  // resident data: capacity - headroom - permanent bytes before
  // `first_repeated_allocation` - instances x permanent bytes from it on.
  std::vector<std::int64_t> repeated_resident_slack_by_tile(const Schedule& schedule,
                                                            std::size_t first_repeated_allocation,
                                                            std::size_t instances,
                                                            const std::vector<std::uint64_t>& headroom) const;

  // ---- rotation optimisers -----------------------------------------------

  // Coordinate descent over the template's decisions (one at a time) that
  // minimises the largest per-tile resident load of all instances, then the
  // sum of squared loads. Rewrites the template; returns the per-tile slack.
  std::vector<std::int64_t> optimize_repeated_resident_placement(
      ResidentPlacementTemplate& placement_template, const Schedule& schedule,
      std::size_t first_repeated_allocation, std::size_t instances,
      const std::vector<std::uint64_t>& reserve) const;

  // One common tile offset added to every decision, chosen over all offsets
  // with transient profiles and a packing margin; logs the choice. Rewrites the
  // template; returns the per-tile slack.
  std::vector<std::int64_t> optimize_repeated_resident_global_rotation_with_transients(
      ResidentPlacementTemplate& placement_template, const Schedule& schedule,
      std::size_t first_repeated_allocation, std::size_t instances,
      const std::vector<std::uint64_t>& fixed_reserve, const std::vector<std::uint64_t>& static_transient,
      const std::vector<std::uint64_t>& repeated_transient,
      const std::vector<std::uint64_t>& rotating_reserve) const;

  // The same with both transient profiles zero.
  std::vector<std::int64_t> optimize_repeated_resident_global_rotation(
      ResidentPlacementTemplate& placement_template, const Schedule& schedule,
      std::size_t first_repeated_allocation, std::size_t instances,
      const std::vector<std::uint64_t>& fixed_reserve,
      const std::vector<std::uint64_t>& rotating_reserve) const;
};

}  // namespace ipu_compiler

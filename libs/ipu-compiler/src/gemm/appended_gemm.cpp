// The appended GEMM: plan, take the rotation (chosen, recorded or replayed
// through the policy's placement session), rotate, relocate the homes; and
// the two lifetime edits the composers make around the splice.
#include <fmt/format.h>

#include <vector>

#include "gemm/gemm_relocation.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/appended_gemm.hpp"

namespace ipu_compiler {
namespace {

// Copies the config fields that identify a GEMM's placement; the key goes with the GEMM index to
// both replay and recording.
ResidentPlacementKey placement_key(const BlockedGemmConfig& config) {
  return ResidentPlacementKey{.rows = config.rows,
                              .inner_dimension = config.inner_dimension,
                              .columns = config.columns,
                              .block_dimension = config.block_dimension,
                              .inner_block_dimension = config.inner_block_dimension,
                              .row_block_dimension = config.row_block_dimension,
                              .tile_count = config.tile_count,
                              .data_base = config.data_base,
                              .data_limit = config.data_limit,
                              .data_type = config.data_type};
}

// The recording instance's permanent homes are held by every instance: each
// counts n - 1 more times on its tile.
std::vector<std::uint64_t> instance_projection(const Schedule& parent,
                                               const ResidentPlacementSession& session) {
  std::vector<std::uint64_t> projection(parent.tile_count, 0);
  const std::uint64_t extra = session.instance_count() - 1;
  // With a single instance there is nothing to project, so the vector stays all zero.
  if (extra == 0) return projection;
  const auto& records = parent.allocations.records();
  // Counts only records pushed since the session's allocation base. Each resident home adds extra
  // × bytes on its tile: a 4096-byte home with three instances adds 8192.
  for (std::size_t i = session.allocation_base(); i < records.size(); ++i) {
    const AllocationRecord& record = records[i];
    if (!record.kind.is_home() || !record.is_resident()) continue;
    if (record.tile >= projection.size())
      ipu_common::fatal("resident allocation on a tile outside the schedule");
    projection[record.tile] += extra * record.bytes;
  }
  return projection;
}

// The preferred rotation of the plan: chosen freely without a session,
// chosen and recorded when recording, the recorded one when replaying.
std::uint16_t preferred_rotation(const Schedule& parent, const BlockedGemmPlan& plan,
                                 const BlockedGemmConfig& config, const MemoryPolicy& policy) {
  const std::uint32_t element_bytes = gemm_right_element_bytes(config.data_type);
  if (!policy.placement_session) {
    // Without a session, the rotation is chosen with no projected homes, no transient headroom and
    // one instance.
    const std::vector<std::uint64_t> zeros(parent.tile_count, 0);
    return choose_resident_tile_rotation_with_projection(parent, plan.right_blocks, element_bytes, policy,
                                                         zeros, zeros, 1);
  }
  const ResidentPlacementSession& session = *policy.placement_session;
  const ResidentPlacementKey key = placement_key(config);
  // The index is taken before the mode is checked, so each call uses one index in both replay and
  // recording.
  const std::size_t index = session.take_gemm_index();
  if (session.mode() == ResidentPlacementMode::Replay) return session.replay_gemm_rotation(index, key);

  // The right blocks' bytes per tile are taken from the unrotated plan and recorded with the key
  // and the chosen rotation.
  const std::vector<std::uint64_t> bytes =
      resident_block_bytes_by_tile(parent.tile_count, plan.right_blocks, element_bytes);
  const std::uint16_t rotation = choose_resident_tile_rotation_with_projection(
      parent, plan.right_blocks, element_bytes, policy, instance_projection(parent, session),
      session.transient_headroom().values(), session.instance_count());
  session.record_gemm_decision(index, bytes, key, rotation);
  return rotation;
}

}  // namespace

BlockedGemmPlan plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                              const BlockedGemmConfig& config,
                                                              const MemoryPolicy& policy) {
  // The plan's tile indices must address the parent's tiles, because relocation and rotation check
  // them against the parent schedule.
  if (config.tile_count != parent.tile_count) {
    fail_graph("appended GEMM plans {} tiles for a schedule of {} tiles", config.tile_count,
               parent.tile_count);
  }
  BlockedGemmPlan plan = plan_blocked_gemm(config);
  // Order matters here. The plan is rotated by the preferred amount first, and relocation then
  // checks the rotated homes against the parent's memory. Any further rotation that relocation
  // returns is added on top.
  const std::uint16_t rotation = preferred_rotation(parent, plan, config, policy);
  rotate_gemm_plan_tiles(plan, rotation);
  const std::uint16_t extra = gemm_detail::relocate_gemm_homes(parent, plan, config, policy);
  if (extra > 0) {
    rotate_gemm_plan_tiles(plan, extra);
    ipu_common::log::info("ipu_compiler", "rotated GEMM placement to satisfy tile memory",
                          {{"preferred_rotation", rotation}, {"additional_rotation", extra}});
  }
  return plan;
}

// Extends every left home to the plan's phase count and moves output homes that start at phase 0
// to phase 1. Records that are not homes, and homes of other tensors, are left untouched.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  const std::uint64_t phases = plan.schedule.phases.size();
  absl::flat_hash_set<TensorId> left;
  absl::flat_hash_set<TensorId> output;
  for (const BlockPlacement& block : plan.left_blocks) left.insert(block.tensor);
  for (const BlockPlacement& block : plan.output_blocks) output.insert(block.tensor);
  for (AllocationRecord& record : plan.schedule.allocations.records_mut()) {
    if (!record.kind.is_home()) continue;
    if (left.contains(record.tensor)) {
      record.live_until = phases;
    } else if (output.contains(record.tensor) && record.live_from == 0) {
      record.live_from = 1;
    }
  }
}

// Finds the home records of these tensors from index first onward and sets their live_from to
// start_phase.
void set_appended_gemm_left_start(AllocationStore& allocations, std::size_t first,
                                  const absl::flat_hash_set<TensorId>& tensors, std::uint64_t start_phase) {
  const std::vector<std::size_t> indices = allocations.home_indices_for_tensors_since(tensors, first);
  allocations.set_live_from(indices, start_phase);
}

}  // namespace ipu_compiler

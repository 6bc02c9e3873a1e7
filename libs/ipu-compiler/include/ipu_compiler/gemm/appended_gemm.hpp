// The blocked GEMM appended to a parent schedule under a memory policy: the
// plan is made on its own, rotated over the tiles so that its resident
// weights go to the least-loaded tiles (a choice recorded once and replayed
// for every instance of a repeated layer through the policy's placement
// session), and its block homes are moved into free SRAM of the parent's
// tiles: weights into the resident regions, A and C blocks into the
// transient regions. The lifetime helpers shorten the A and C homes for the
// composers that splice the plan into the parent (the GEMM over row-sharded
// inputs). Users: those composers, the run program's probe layer and the
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/gemm/blocked_gemm_config.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_compiler {

// Plans the GEMM, chooses (or records, or replays) its tile rotation, rotates
// it and relocates its block homes into the parent's free regions, rotating
// one tile further after every failed attempt (at most one attempt per tile;
// an INFO event "rotated GEMM placement to satisfy tile memory" reports extra
// rotations). The plan keeps its own tensor ids and phase numbers. The parent
// is only read; a session's GEMM cursor advances once per call, also on
// failure. Throws CompileError: the planner's errors, Graph when the
// configuration's tile count differs from the parent's, the session's replay
// and record errors (Memory), and Memory "no tile rotation can place appended
// GEMM: {}" with the last attempt's error.
BlockedGemmPlan plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                              const BlockedGemmConfig& config,
                                                              const MemoryPolicy& policy);

// The rotation r in 0..T (T = the parent's tile count) whose projected
// per-tile resident load is smallest by (largest load, sum of squared loads,
// largest activity among the fullest tiles, activity-weighted load sum), ties
// keeping the smaller rotation. The load of tile t is the policy's projected
// bytes + headroom + the parent's permanent resident bytes + projection +
// instances x the weight bytes planned for tile (t - r) mod T. Returns 0 when
// T or `instances` is 0 or a per-tile list has the wrong length.
std::uint16_t choose_resident_tile_rotation_with_projection(
    const Schedule& parent, std::span<const BlockPlacement> weight_blocks, std::uint32_t element_bytes,
    const MemoryPolicy& policy, std::span<const std::uint64_t> instance_projection,
    std::span<const std::uint64_t> transient_headroom, std::uint64_t instances);

// Per tile, element bytes x rows x columns summed over the blocks on it. A
// block on a tile not below `tiles` stops the run.
std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tiles,
                                                        std::span<const BlockPlacement> blocks,
                                                        std::uint32_t element_bytes);

// Moves every tile x of the plan (blocks, allocation records, transfers,
// commands, peak SRAM keys) to (x + rotation) mod T, T the plan's tile count.
// Throws CompileError (Graph) "GEMM tile rotation produced duplicate peak
// SRAM entries" when two peak keys meet.
void rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// The A homes end with the GEMM (live until the plan's phase count) and the C
// homes live from 1 instead of 0, so they no longer count as permanent; the B
// homes stay resident.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// The Home and HomeAlias records of `tensors` at index `first` or later
// become live from `start_phase`.
void set_appended_gemm_left_start(AllocationStore& allocations, std::size_t first,
                                  const absl::flat_hash_set<TensorId>& tensors, std::uint64_t start_phase);

}  // namespace ipu_compiler

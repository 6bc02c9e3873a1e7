// The resident tile rotation of an appended GEMM: the per-tile weight bytes,
// the choice of the rotation that spreads them over the least-loaded tiles,
// and the rotation of a whole plan.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/gemm/appended_gemm.hpp"

namespace ipu_compiler {
namespace {

using u128 = unsigned __int128;

// The rank of one rotation, compared lexicographically.
struct RotationMetric {
  std::uint64_t largest_load = 0;
  u128 squared_loads = 0;
  std::uint64_t fullest_activity = 0;  // largest activity among the tiles at the largest load
  u128 weighted_loads = 0;             // sum of activity x load

  bool operator<(const RotationMetric& other) const {
    if (largest_load != other.largest_load) return largest_load < other.largest_load;
    if (squared_loads != other.squared_loads) return squared_loads < other.squared_loads;
    if (fullest_activity != other.fullest_activity) return fullest_activity < other.fullest_activity;
    return weighted_loads < other.weighted_loads;
  }
};

// Per tile, the bytes of the parent's permanent homes inside the resident
// regions, each tile's intervals clipped to the regions' span and merged.
std::vector<std::uint64_t> occupied_resident_bytes(const Schedule& parent,
                                                   std::span<const SramRegion> regions) {
  const std::size_t tiles = parent.tile_count;
  std::vector<std::uint64_t> out(tiles, 0);
  if (regions.empty()) return out;
  std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t high = 0;
  for (const SramRegion& region : regions) {
    low = std::min(low, region.start);
    high = std::max(high, region.end);
  }
  std::vector<OccupiedIntervals> intervals(tiles);
  for (const AllocationRecord& record : parent.allocations) {
    if (!record.kind.is_home() || !record.is_resident()) continue;
    if (record.tile >= tiles) ipu_common::fatal("resident allocation on a tile outside the schedule");
    const std::uint32_t start = std::max(record.address, low);
    const std::uint32_t end = std::min(record.end(), high);
    if (start < end) intervals[record.tile].push_back(SramInterval{start, end});
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    normalize_occupied_intervals(intervals[tile]);
    for (const SramInterval& interval : intervals[tile]) {
      for (const SramRegion& region : regions) {
        const std::uint32_t start = std::max(interval.start, region.start);
        const std::uint32_t end = std::min(interval.end, region.end);
        if (start < end) out[tile] += end - start;
      }
    }
  }
  return out;
}

// Per tile, one count per transfer end and per kernel command over all phases
// (tiles outside the schedule are not counted).
std::vector<std::uint64_t> tile_activity(const Schedule& parent) {
  const std::size_t tiles = parent.tile_count;
  std::vector<std::uint64_t> out(tiles, 0);
  const auto count = [&](std::uint16_t tile) {
    if (tile < tiles) ++out[tile];
  };
  for (const Phase& phase : parent.phases) {
    if (const auto* exchange = phase.if_exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        count(transfer.source);
        count(transfer.destination);
      }
    } else {
      for (const KernelCommandPtr& command : phase.compute().commands) count(command->tile);
    }
  }
  return out;
}

// The metric of rotation r: tile t carries base[t] + weights[(t - r) mod T].
RotationMetric rotation_metric(std::span<const std::uint64_t> base, std::span<const std::uint64_t> weights,
                               std::span<const std::uint64_t> activity, std::size_t r) {
  const std::size_t tiles = base.size();
  RotationMetric metric;
  const auto visit = [&](std::size_t t, std::size_t k) {
    const std::uint64_t load = base[t] + weights[k];
    if (load > metric.largest_load) {
      metric.largest_load = load;
      metric.fullest_activity = activity[t];
    } else if (load == metric.largest_load) {
      metric.fullest_activity = std::max(metric.fullest_activity, activity[t]);
    }
    metric.squared_loads += static_cast<u128>(load) * load;
    metric.weighted_loads += static_cast<u128>(activity[t]) * load;
  };
  // Tiles r.. read weights from 0.., tiles ..r from T - r.. (no modulo per tile).
  for (std::size_t t = r; t < tiles; ++t) visit(t, t - r);
  for (std::size_t t = 0; t < r; ++t) visit(t, t + tiles - r);
  return metric;
}

}  // namespace

std::vector<std::uint64_t> resident_block_bytes_by_tile(std::uint16_t tiles,
                                                        std::span<const BlockPlacement> blocks,
                                                        std::uint32_t element_bytes) {
  std::vector<std::uint64_t> out(tiles, 0);
  for (const BlockPlacement& block : blocks) {
    if (block.tile >= tiles) {
      ipu_common::fatal(
          fmt::format("GEMM block on tile {} outside a schedule of {} tiles", block.tile, tiles));
    }
    out[block.tile] += std::uint64_t{element_bytes} * block.rows * block.columns;
  }
  return out;
}

std::uint16_t choose_resident_tile_rotation_with_projection(
    const Schedule& parent, std::span<const BlockPlacement> weight_blocks, std::uint32_t element_bytes,
    const MemoryPolicy& policy, std::span<const std::uint64_t> instance_projection,
    std::span<const std::uint64_t> transient_headroom, std::uint64_t instances) {
  const std::size_t tiles = parent.tile_count;
  const SharedByteCounts& projected = policy.projected_resident_bytes;
  if (tiles == 0 || transient_headroom.size() != tiles || instance_projection.size() != tiles ||
      instances == 0 || (!projected.empty() && projected.size() != tiles)) {
    return 0;
  }
  std::vector<std::uint64_t> base = occupied_resident_bytes(parent, policy.resident_regions);
  for (std::size_t t = 0; t < tiles; ++t) {
    base[t] += (projected.empty() ? 0 : projected[t]) + transient_headroom[t] + instance_projection[t];
  }
  std::vector<std::uint64_t> weights =
      resident_block_bytes_by_tile(parent.tile_count, weight_blocks, element_bytes);
  for (std::uint64_t& bytes : weights) bytes *= instances;
  const std::vector<std::uint64_t> activity = tile_activity(parent);

  // A later rotation replaces the best only when strictly smaller: ties keep
  // the smaller rotation. One pass over the tiles per rotation, on the
  // caller's thread.
  RotationMetric best = rotation_metric(base, weights, activity, 0);
  std::size_t best_rotation = 0;
  for (std::size_t r = 1; r < tiles; ++r) {
    const RotationMetric metric = rotation_metric(base, weights, activity, r);
    if (metric < best) {
      best = metric;
      best_rotation = r;
    }
  }
  return static_cast<std::uint16_t>(best_rotation);
}

void rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  if (rotation == 0) return;
  Schedule& schedule = plan.schedule;
  const std::uint32_t tiles = schedule.tile_count;
  if (tiles == 0) return;
  const auto moved = [&](std::uint16_t tile) {
    return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tiles);
  };
  for (auto* blocks : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
    for (BlockPlacement& block : *blocks) block.tile = moved(block.tile);
  }
  for (AllocationRecord& record : schedule.allocations.records_mut()) record.tile = moved(record.tile);
  for (Phase& phase : schedule.phases) {
    if (auto* exchange = phase.if_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.source = moved(transfer.source);
        transfer.destination = moved(transfer.destination);
      }
      continue;
    }
    for (KernelCommandPtr& command : phase.compute().commands) {
      with_edit(command, [&](KernelCommand& edited) { edited.tile = moved(edited.tile); });
    }
  }
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const auto& [tile, bytes] : schedule.peak_sram_by_tile) {
    if (!peaks.emplace(moved(tile), bytes).second) {
      throw CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }
  schedule.peak_sram_by_tile = std::move(peaks);
}

}  // namespace ipu_compiler

/*
 * Moves the homes of a GEMM plan's A, B and C blocks into free SRAM of a parent schedule, trying
 * each rotation of the plan's tiles until one fits. Relocator gathers one Need per block, largest
 * first, and records the parent's occupancy clipped to the span of the policy's regions. For each
 * attempt, place allocates every need on its rotated tile. rewrite then copies the plan's records
 * and moves each Home record or alias lying inside a moved block, and set_block_addresses writes
 * the final addresses back. relocate_gemm_homes runs place and rewrite for extra = 0 .. T-1 and
 * commits only the first attempt where both succeed.
 */
#include "gemm/gemm_relocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"

namespace ipu_compiler::gemm_detail {
namespace {

constexpr std::uint32_t kHomeAlignment = 32;
constexpr std::uint64_t kAddressLimit = std::numeric_limits<std::uint32_t>::max();

// One block home to move: where the plan put it and how much it needs.
struct Need {
  TensorId tensor;
  std::uint32_t address = 0;  // in the plan
  std::uint32_t bytes = 0;
  std::uint16_t tile = 0;  // on the plan as rotated before the attempts
  // Resident needs go to resident regions and must avoid everything the parent ever occupied;
  // transient ones need only avoid what is live from the parent's end.
  bool resident = false;
};

// Transient needs hold 2-byte elements, or the type's own when wider (FP32),
// so that a relocated home never holds less than its record.
void add_needs(std::vector<Need>& needs, const std::vector<BlockPlacement>& blocks,
               std::uint32_t element_bytes, bool resident) {
  // With element_bytes 2, a block of 24 rows and 64 columns needs 3072 bytes.
  for (const BlockPlacement& block : blocks) {
    needs.push_back(Need{.tensor = block.tensor,
                         .address = block.address,
                         .bytes = element_bytes * block.rows * block.columns,
                         .tile = block.tile,
                         .resident = resident});
  }
}

class Relocator {
 public:
  Relocator(const Schedule& parent, const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
            const MemoryPolicy& policy)
      : plan_(plan), config_(config), policy_(policy), tiles_(plan.schedule.tile_count) {
    const GemmDataType type = config.data_type;
    // A and C elements are widened to at least 2 bytes; B keeps its own width and is resident.
    add_needs(needs_, plan.left_blocks, std::max(2u, gemm_left_element_bytes(type)), false);
    add_needs(needs_, plan.output_blocks, std::max(2u, gemm_accumulator_element_bytes(type)), false);
    add_needs(needs_, plan.right_blocks, gemm_right_element_bytes(type), true);
    // Largest needs are placed first; the stable sort keeps A, C, B order among equal sizes.
    std::stable_sort(needs_.begin(), needs_.end(),
                     [](const Need& a, const Need& b) { return a.bytes > b.bytes; });
    need_of_tensor_.reserve(needs_.size());
    // Maps a tensor id to its index in the sorted needs.
    for (std::size_t i = 0; i < needs_.size(); ++i) need_of_tensor_.emplace(needs_[i].tensor, i);

    // With no region at all, nothing can be allocated and every attempt would fail alike.
    has_arena_ = !policy.resident_regions.empty() || !policy.transient_regions.empty();
    for (const auto* regions : {&policy.resident_regions, &policy.transient_regions}) {
      for (const SramRegion& region : *regions) {
        // The window runs from the lowest region start to the highest region end over both lists;
        // parent intervals are clipped to it.
        window_start_ = std::min(window_start_, region.start);
        window_end_ = std::max(window_end_, region.end);
      }
    }
    if (has_arena_) {
      parent_occupied_ = parent.allocations.occupied_intervals_by_tile(tiles_, parent.phases.size(), kOpenEnd,
                                                                       window_start_, window_end_);
      parent_ever_occupied_ =
          parent.allocations.all_occupied_intervals_by_tile(tiles_, window_start_, window_end_);
    }
  }

  bool has_arena() const { return has_arena_; }

  // Places every need on the plan rotated `extra` tiles further; on success
  // the new addresses are in `placed` (by need) and nullopt is returned.
  std::optional<std::string> place(std::uint16_t extra, std::vector<std::uint32_t>& placed) const {
    // Weight blocks are resident (live from phase 0), so they must avoid
    // everything the parent ever placed, not only what is live from its end.
    std::vector<OccupiedIntervals> occupied = occupancy(extra, parent_occupied_);
    // Both maps are rebuilt per attempt because the plan's non-block homes move with the rotation.
    std::vector<OccupiedIntervals> ever_occupied = occupancy(extra, parent_ever_occupied_);
    placed.assign(needs_.size(), 0);
    for (std::size_t i = 0; i < needs_.size(); ++i) {
      const Need& need = needs_[i];
      const std::uint16_t tile = rotated(need.tile, extra);
      const auto& regions = need.resident ? policy_.resident_regions : policy_.transient_regions;
      // The new interval is pushed into the other list explicitly, so later needs of the other
      // kind avoid it too.
      auto& own = need.resident ? ever_occupied[tile] : occupied[tile];
      auto& other = need.resident ? occupied[tile] : ever_occupied[tile];
      std::uint32_t address = 0;
      // An allocation failure becomes this attempt's error text instead of propagating, so the
      // caller can try the next rotation.
      try {
        address = allocate_from_occupied_arenas(own, need.bytes, regions, kHomeAlignment);
        other.push_back(SramInterval{address, address + need.bytes});
        normalize_occupied_intervals(other);
      } catch (const CompileError& error) {
        return fmt::format("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", need.bytes,
                           need.resident ? "resident" : "transient", need.tensor, tile, error.what());
      }
      if (std::uint64_t{address} + need.bytes > kAddressLimit) {
        return std::string("appended GEMM allocation address overflow");
      }
      placed[i] = address;
    }
    return std::nullopt;
  }

  // The plan's records with every block home and every alias or record
  // inside one moved; an error text when an alias cannot follow its source.
  std::optional<std::string> rewrite(std::uint16_t extra, const std::vector<std::uint32_t>& placed,
                                     std::vector<AllocationRecord>& records) const {
    // Works on a fresh copy of the plan's records each attempt, so a failed attempt leaves the
    // plan untouched.
    records = plan_.schedule.allocations.records();
    for (AllocationRecord& record : records) {
      const std::uint16_t tile = rotated(record.tile, extra);
      if (record.kind.is_home()) {
        // Homes below data_base lie outside the operand region and keep their address.
        if (record.address < config_.data_base) continue;
        if (auto it = need_of_tensor_.find(record.tensor); it != need_of_tensor_.end()) {
          record.address = placed[it->second];
          continue;
        }
        // A home wholly inside a need on the same rotated tile keeps its offset: a need moved from
        // 0x1000 to 0x4000 takes a home at 0x1040 to 0x4040.
        for (std::size_t i = 0; i < needs_.size(); ++i) {
          const Need& need = needs_[i];
          if (rotated(need.tile, extra) != tile || need.address > record.address ||
              std::uint64_t{record.address} + record.bytes > std::uint64_t{need.address} + need.bytes) {
            continue;
          }
          record.address = placed[i] + (record.address - need.address);
          break;
        }
      } else if (record.kind.is_home_alias()) {
        const auto it = need_of_tensor_.find(record.kind.source());
        if (it == need_of_tensor_.end()) continue;
        const Need& need = needs_[it->second];
        // An alias can only follow a source on its own tile.
        if (rotated(need.tile, extra) != tile) {
          return fmt::format("GEMM alias tensor {} references relocated source tensor {} on another tile",
                             record.tensor, need.tensor);
        }
        if (record.address < need.address) return std::string("GEMM alias precedes its source allocation");
        // Keeps the alias's offset from its source's start, in 64 bits before narrowing.
        const std::uint64_t moved = std::uint64_t{placed[it->second]} + (record.address - need.address);
        if (moved > kAddressLimit) return std::string("GEMM alias relocation overflow");
        record.address = static_cast<std::uint32_t>(moved);
      }
    }
    return std::nullopt;
  }

  // Writes the new block addresses into the plan's placements.
  void set_block_addresses(BlockedGemmPlan& plan, const std::vector<std::uint32_t>& placed) const {
    // Every block was added as a need in the constructor, so each lookup finds an index.
    for (auto* blocks : {&plan.left_blocks, &plan.right_blocks, &plan.output_blocks}) {
      for (BlockPlacement& block : *blocks) block.address = placed[need_of_tensor_.at(block.tensor)];
    }
  }

 private:
  std::uint16_t rotated(std::uint16_t tile, std::uint16_t extra) const {
    // With T = 4, tile 3 rotated by 2 lands on tile 1.
    return static_cast<std::uint16_t>((std::uint32_t{tile} + extra) % tiles_);
  }

  // The parent's intervals live from its end on, plus the plan's own homes
  // that are not block homes (accumulators, expanded-weight scratch).
  std::vector<OccupiedIntervals> occupancy(std::uint16_t extra,
                                           const std::vector<OccupiedIntervals>& parent) const {
    std::vector<OccupiedIntervals> occupied = parent;
    absl::flat_hash_set<std::uint16_t> touched;
    for (const AllocationRecord& record : plan_.schedule.allocations) {
      // Only non-block homes, such as accumulators and scratch, are added; they keep their plan
      // address and must be avoided.
      if (!record.kind.is_home() || need_of_tensor_.contains(record.tensor)) continue;
      // Each record is clipped to the window, and records wholly outside it are dropped.
      const std::uint32_t start = std::max(record.address, window_start_);
      const std::uint32_t end = std::min(record.end(), window_end_);
      if (start >= end) continue;
      const std::uint16_t tile = rotated(record.tile, extra);
      occupied[tile].push_back(SramInterval{start, end});
      touched.insert(tile);
    }
    for (std::uint16_t tile : touched) normalize_occupied_intervals(occupied[tile]);
    return occupied;
  }

  const BlockedGemmPlan& plan_;
  const BlockedGemmConfig& config_;
  const MemoryPolicy& policy_;
  std::uint32_t tiles_;
  std::vector<Need> needs_;
  absl::flat_hash_map<TensorId, std::size_t> need_of_tensor_;
  bool has_arena_ = false;
  // Starts at the maximum so the first region's start replaces it.
  std::uint32_t window_start_ = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t window_end_ = 0;
  std::vector<OccupiedIntervals> parent_occupied_;
  std::vector<OccupiedIntervals> parent_ever_occupied_;
};

}  // namespace

std::uint16_t relocate_gemm_homes(const Schedule& parent, BlockedGemmPlan& plan,
                                  const BlockedGemmConfig& config, const MemoryPolicy& policy) {
  const Relocator relocator(parent, plan, config, policy);
  const std::uint32_t tiles = plan.schedule.tile_count;
  // Without any region no rotation can help: every attempt fails the same way.
  if (!relocator.has_arena() || tiles == 0) {
    fail_memory("no tile rotation can place appended GEMM: {}",
                "appended GEMM requires at least one SRAM arena");
  }
  std::string last_error;
  std::vector<std::uint32_t> placed;
  std::vector<AllocationRecord> records;
  // One attempt per tile, so rotations 0 .. T-1 are each tried once.
  for (std::uint32_t extra = 0; extra < tiles; ++extra) {
    const auto step = static_cast<std::uint16_t>(extra);
    std::optional<std::string> error = relocator.place(step, placed);
    if (!error) error = relocator.rewrite(step, placed, records);
    if (error) {
      last_error = std::move(*error);
      continue;
    }
    // Block addresses and records are committed together; tiles are left for the caller to rotate.
    relocator.set_block_addresses(plan, placed);
    plan.schedule.allocations.records_mut() = std::move(records);
    return step;
  }
  // Only the last attempt's error text is reported.
  fail_memory("no tile rotation can place appended GEMM: {}", last_error);
}

}  // namespace ipu_compiler::gemm_detail

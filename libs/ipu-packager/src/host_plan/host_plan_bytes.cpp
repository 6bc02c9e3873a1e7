/*
 * Fills a tile's zeroed plan regions with the words its static host plan points at. Each phase
 * program goes to its program address, each packet data block to its copy source, and each run
 * descriptor table to its reference address. host_plan_view bundles the phase sequence with one
 * tile's address lists. zeroed_host_plan_regions sizes one zero buffer per program or data range.
 * write_static_host_plans then writes all programs before all run tables, each write going through
 * write_sparse_region_bytes, which fails when the bytes do not fit inside one region.
 */
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Each word becomes four little-endian bytes, so the whole block of 4 × words.size() bytes must
// lie inside a single region starting at `address`.
void write_words(std::span<StaticDataRegion> regions, std::uint32_t address,
                 std::span<const std::uint32_t> words) {
  write_sparse_region_bytes(regions, address, little_endian_bytes(words));
}

void write_phase_programs(std::uint16_t tile, const StaticHostPlanView& plan,
                          std::span<StaticDataRegion> regions) {
  // The walk stops at the shortest of the three lists, so trailing phases that lack an address or
  // copy entry are not written.
  const std::size_t count =
      std::min({plan.phases.size(), plan.program_addresses.size(), plan.packet_copies.size()});
  // Every phase the tile sits out maps to the same idle program at the same address, so only the
  // first such phase writes it and later ones are skipped.
  bool idle_written = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!host_phase_is_active(tile, plan.phases[i])) {
      if (idle_written) continue;
      idle_written = true;
    }
    const HostPhaseInstructions instructions = host_phase_instructions(tile, plan.phases[i]);
    write_words(regions, plan.program_addresses[i], instructions.program);
    // Only the idle program comes without data; there is no packet block to place for it.
    if (!instructions.data) continue;
    const HostPacketCopy& copy = plan.packet_copies[i];
    if (copy.present == 0) fail("active host phase has no packet copy");
    // The word count was fixed when the data range was reserved, so a packet of any other length
    // would no longer match its slot.
    if (narrow<std::uint32_t>(instructions.data->size()) != copy.words) {
      fail("host packet copy size changed after layout");
    }
    write_words(regions, copy.source, *instructions.data);
  }
}

// The end of the run starting at `first`: the next phase that starts a run or
// that the tile sits out, or the end of the phases.
std::size_t run_end(std::uint16_t tile, const StaticHostPlanView& plan, std::size_t first) {
  std::size_t end = first + 1;
  // A phase with its own run reference starts the next run, so it ends this one even when the tile
  // is active there; for references at 0 and 3 with the tile active in 0 to 5, the run from 0 is
  // [0, 3).
  while (end < plan.phases.size() &&
         !(end < plan.run_references.size() && plan.run_references[end].present != 0) &&
         host_phase_is_active(tile, plan.phases[end])) {
    ++end;
  }
  return end;
}

void write_run_tables(std::uint16_t tile, const StaticHostPlanView& plan,
                      std::span<StaticDataRegion> regions) {
  // Maps a table address to the words already written there, because identical tables share one
  // address in the layout.
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> written;
  const std::size_t count = std::min(plan.run_references.size(), plan.phases.size());
  for (std::size_t i = 0; i < count; ++i) {
    const HostRunReference& reference = plan.run_references[i];
    if (reference.present == 0) continue;
    const std::size_t end = run_end(tile, plan, i);
    // Copies missing at the end of the list make the counts differ.
    const std::size_t copies_first = std::min(i, plan.packet_copies.size());
    const auto copies =
        plan.packet_copies.subspan(copies_first, std::min(end, plan.packet_copies.size()) - copies_first);
    // Fails if an inactive phase falls inside the run or if the phase and copy counts differ.
    std::vector<std::uint32_t> words = host_run_descriptor_words(tile, plan.phases.slice(i, end - i), copies);
    if (const auto found = written.find(reference.address); found != written.end()) {
      // Two references to one address must produce identical words, or one table would overwrite
      // the other.
      if (found->second != words) fail("aliased static host run tables have different contents");
      continue;
    }
    write_words(regions, reference.address, words);
    written.emplace(reference.address, std::move(words));
  }
}

}  // namespace

StaticHostPlanView host_plan_view(const HostPhaseSequence& phases, const TileHostPlans& plans) {
  return StaticHostPlanView{phases, plans.program_addresses, plans.packet_copies, plans.run_references};
}

// Program ranges come first, then data ranges; each region starts at its range start and holds end
// − start zero bytes.
std::vector<StaticDataRegion> zeroed_host_plan_regions(const TileHostPlans& plans) {
  std::vector<StaticDataRegion> regions;
  regions.reserve(plans.program_ranges.size() + plans.data_ranges.size());
  for (const auto* ranges : {&plans.program_ranges, &plans.data_ranges}) {
    for (const HostPlanRange& range : *ranges) {
      regions.push_back(StaticDataRegion{range.start, std::vector<std::uint8_t>(range.end - range.start)});
    }
  }
  return regions;
}

void write_static_host_plans(std::uint16_t tile, const StaticHostPlanView& plan,
                             std::span<StaticDataRegion> regions) {
  write_phase_programs(tile, plan, regions);
  write_run_tables(tile, plan, regions);
}

}  // namespace ipu_runtime

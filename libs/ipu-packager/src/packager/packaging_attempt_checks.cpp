/*
 * Checks and logs parts of a packaging attempt. Resident weights are checked against the
 * schedule's permanent Home allocations. Each host weight slice must lie inside a single
 * allocation on its physical tile, found by a binary search over ranges sorted by start. Other
 * functions require every tile to agree on its exchange launch count, log the spread of plan ends,
 * and reject host transfers to an out-of-range tile while logging each planned transfer when debug
 * logging is on.
 */
#include "packaging_attempt_checks.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";
using ipu_exchange::tile_memory::kPlanAreaStart;

// Per physical tile, the permanent Home ranges sorted by start, each end
// replaced by the largest end so far.
absl::flat_hash_map<std::uint32_t, std::vector<AddressRange>> resident_ranges(
    const ExecutableGraph& graph, const ipu_exchange::Topology& topology) {
  absl::flat_hash_map<std::uint32_t, std::vector<AddressRange>> ranges;
  for (const ipu_compiler::AllocationRecord& record : graph.schedule.allocations.records()) {
    // Only Home records that are live for the whole run (from 0 to the largest u64) count as
    // permanent.
    if (!record.kind.is_home() || record.live_from != 0 ||
        record.live_until != std::numeric_limits<std::uint64_t>::max()) {
      continue;
    }
    if (record.tile >= topology.size()) throw ipu_exchange::ExchangeError::tile(record.tile);
    // The end is computed in 64 bits, so an overflow past u32 is caught before narrowing.
    const std::uint64_t end = std::uint64_t{record.address} + record.bytes;
    if (end > std::numeric_limits<std::uint32_t>::max()) fail("resident allocation address overflow");
    ranges[topology.physical(record.tile)].push_back({record.address, static_cast<std::uint32_t>(end)});
  }
  for (auto& [tile, list] : ranges) {
    std::sort(list.begin(), list.end());
    std::uint32_t running_end = 0;
    // After sorting, ends become running maxima, so they never decrease. Example: [0x100,0x400)
    // and [0x200,0x250) become [0x100,0x400) and [0x200,0x400).
    for (AddressRange& range : list) range.end = running_end = std::max(running_end, range.end);
  }
  return ranges;
}

// Finds the last range whose start is at or below `start`. Because its end is a running maximum,
// that end was set by a range starting no later than it. So end >= `end` means one real range
// covers [start, end). Example: with [0x100,0x200) and [0x300,0x400), 0x100..0x350 fails but
// 0x300..0x350 passes.
bool inside_one(const std::vector<AddressRange>& ranges, std::uint32_t start, std::uint32_t end) {
  auto after = std::upper_bound(
      ranges.begin(), ranges.end(), start,
      [](std::uint32_t address, const AddressRange& range) { return address < range.start; });
  return after != ranges.begin() && std::prev(after)->end >= end;
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

}  // namespace

void check_resident_weights(const ExecutableGraph& graph, const ipu_exchange::Topology& topology) {
  // Every discovered tile needs a schedule, so the schedule's tile count must equal the topology
  // size.
  if (topology.size() != graph.schedule.tile_count) {
    fail("the direct C600 runtime requires a schedule for every discovered tile");
  }
  const auto ranges = resident_ranges(graph, topology);
  // A tile with no permanent ranges is looked up in this empty list, so any slice on that tile
  // fails.
  static const std::vector<AddressRange> kNone;
  for (const ipu_package::Binding& binding : graph.weights) {
    for (const ipu_package::HostSlice& slice : binding.slices) {
      const std::uint32_t length = narrow<std::uint32_t>(slice.length);
      const std::uint64_t end = std::uint64_t{slice.tile_address} + length;
      if (end > std::numeric_limits<std::uint32_t>::max()) fail("resident host binding address overflow");
      const auto found = ranges.find(slice.physical_tile);
      if (!inside_one(found == ranges.end() ? kNone : found->second, slice.tile_address,
                      static_cast<std::uint32_t>(end))) {
        fail(
            "resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no permanent allocation",
            binding.name, slice.physical_tile, slice.tile_address, end);
      }
    }
  }
}

std::size_t exchange_launch_count(std::span<const std::size_t> exchange_steps_by_tile) {
  // No tiles gives 0 launches. Otherwise every tile must match the first tile's step count.
  if (exchange_steps_by_tile.empty()) return 0;
  const std::size_t count = exchange_steps_by_tile.front();
  for (std::size_t steps : exchange_steps_by_tile) {
    if (steps != count) fail("per-tile programs disagree on exchange launch count");
  }
  return count;
}

void log_exchange_plan_ends(std::span<const std::uint32_t> plan_ends) {
  // With no tiles, both ends are logged as kPlanAreaStart.
  const auto [minimum, maximum] = plan_ends.empty()
                                      ? std::pair{kPlanAreaStart, kPlanAreaStart}
                                      : std::pair{*std::min_element(plan_ends.begin(), plan_ends.end()),
                                                  *std::max_element(plan_ends.begin(), plan_ends.end())};
  ipu_common::log::debug(kTarget, "deduplicated device exchange plans",
                         {{"minimum_plan_end", hex(minimum)}, {"maximum_plan_end", hex(maximum)}});
}

void check_static_host_transfers(const StaticHostLayout& layout) {
  const bool report = ipu_common::log::enabled(ipu_common::log::Level::Debug, kTarget);
  std::uint64_t phase_index = 0;
  // phase_index keeps counting across the weight, input and output phases, in that order, so each
  // phase gets an index that is unique across all three.
  for (const auto* phases : {&layout.weight_phases, &layout.input_phases, &layout.output_phases}) {
    for (const StaticHostPhase& phase : *phases) {
      for (const StaticHostTransfer& transfer : phase.transfers) {
        // The tile check runs before the logging check, so transfers are validated even when debug
        // logging is off.
        if (transfer.physical_tile >= 0x1000) throw ipu_exchange::ExchangeError::host_packet();
        if (!report) continue;
        const std::string_view direction =
            transfer.direction == HostTransferDirection::ToHost ? "ToHost" : "ToTile";
        // A copy destination is logged only when the transfer has one; otherwise the same fields
        // are logged without it.
        if (transfer.copy_destination) {
          ipu_common::log::debug(
              kTarget, "planned static host transfer",
              {{"phase_index", phase_index},
               {"direction", direction},
               {"physical_tile", transfer.physical_tile},
               {"xreq_physical_tile", static_cast<std::uint16_t>(transfer.physical_tile & 0x3d)},
               {"tile_address", hex(transfer.tile_address)},
               {"host_offset", hex(transfer.host_offset)},
               {"bytes", transfer.bytes},
               {"copy_destination", hex(*transfer.copy_destination)}});
        } else {
          ipu_common::log::debug(
              kTarget, "planned static host transfer",
              {{"phase_index", phase_index},
               {"direction", direction},
               {"physical_tile", transfer.physical_tile},
               {"xreq_physical_tile", static_cast<std::uint16_t>(transfer.physical_tile & 0x3d)},
               {"tile_address", hex(transfer.tile_address)},
               {"host_offset", hex(transfer.host_offset)},
               {"bytes", transfer.bytes}});
        }
      }
      ++phase_index;
    }
  }
}

}  // namespace ipu_runtime

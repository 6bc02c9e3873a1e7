// Stage 10 of a packaging attempt: the static runtime of every tile against
// the graph's allocations. Tensors that overlap it are moved away (relayout
// C); the compaction keeps them out of the static runtime ranges and out of
// the memory elements that hold code.
#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/compaction.hpp"
#include "ipu_runtime/packager/relayout_reservations.hpp"
#include "packaging_attempt_final.hpp"

namespace ipu_runtime {
namespace {

// Label passed to the compaction so that its logs and errors name this stage.
constexpr std::string_view kLabel = "static runtime placement";

// Which kinds of allocation overlap a static runtime range: resident for records with an open end,
// transient for all others.
struct Overlaps {
  bool resident = false;
  bool transient = false;
};

// Scans every home allocation record on a tile that has a program and reports whether any of them
// overlaps that tile's static runtime ranges; it only detects overlaps and moves nothing.
Overlaps find_overlaps(const ExecutableGraph& graph, const PlacedAttempt& attempt,
                       std::span<const TileStaticData> data) {
  // Indexed by logical tile. A program whose logical tile is outside the schedule's tile count is
  // left out, and tiles without a program stay null, so their records are skipped.
  std::vector<const AddressRanges*> by_logical(graph.schedule.tile_count, nullptr);
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const std::uint16_t logical = attempt.programs[tile].tile;
    if (logical < by_logical.size()) by_logical[logical] = &data[tile].static_runtime;
  }
  Overlaps found;
  const auto& records = graph.schedule.allocations.records();
  for (std::size_t index = 0; index < records.size(); ++index) {
    const ipu_compiler::AllocationRecord& record = records[index];
    if (!record.kind.is_home() || record.tile >= by_logical.size() || by_logical[record.tile] == nullptr)
      continue;
    // The size checked is the larger of the recorded bytes and the extent the relocation saw
    // accessed, so accesses past the recorded size still count as overlaps.
    std::uint64_t size = record.bytes;
    if (const auto extent = attempt.relocation.accessed_extent.find(index);
        extent != attempt.relocation.accessed_extent.end()) {
      size = std::max<std::uint64_t>(size, extent->second);
    }
    // The end is clamped to the 32-bit maximum here instead of failing; check_allocations_clear
    // rejects such records later.
    const auto end = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(record.address + size, std::numeric_limits<std::uint32_t>::max()));
    const AddressRange range{record.address, end};
    const AddressRanges& ranges = *by_logical[record.tile];
    if (std::none_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) { return r.overlaps(range); }))
      continue;
    (record.has_open_end() ? found.resident : found.transient) = true;
  }
  return found;
}

// Logs the smallest and largest host plan end over all tiles, with the minimum seeded from the
// first tile; with no tiles both stay 0.
void log_host_plan_ends(const PlacedAttempt& attempt) {
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  for (std::size_t tile = 0; tile < attempt.host.tiles.size(); ++tile) {
    const std::uint32_t end = attempt.host.tiles[tile].plan_end;
    minimum = tile == 0 ? end : std::min(minimum, end);
    maximum = std::max(maximum, end);
  }
  ipu_common::log::debug(
      "ipu_runtime", "packed host exchange plans",
      {{"minimum_end", fmt::format("0x{:x}", minimum)}, {"maximum_end", fmt::format("0x{:x}", maximum)}});
}

}  // namespace

// Returns false when no allocation overlaps and true after tensors were moved. The clear ranges
// combine each tile's static runtime with its executable elements, so compaction keeps tensors out
// of both.
bool relocate_for_static_runtime(ExecutableGraph& graph, const PlacedAttempt& attempt,
                                 std::span<const TileStaticData> data) {
  const Overlaps overlaps = find_overlaps(graph, attempt, data);
  if (!overlaps.resident && !overlaps.transient) {
    log_host_plan_ends(attempt);
    return false;
  }
  std::vector<AddressRanges> runtime;
  runtime.reserve(data.size());
  for (const TileStaticData& tile : data) runtime.push_back(tile.static_runtime);
  const std::vector<AddressRanges> clear = static_runtime_reservations(runtime, attempt.executable_elements);
  const auto compact = [&](bool allow_resident) {
    return compact_allocations_around(graph, attempt.topology, clear, attempt.relocation, kLabel,
                                      allow_resident);
  };
  std::uint64_t moved = 0;
  // With a resident overlap, or with no memory policy, one compaction runs, and resident moves are
  // allowed only when a resident tensor overlaps. Otherwise only transients are moved at first,
  // and a RuntimeError from that attempt makes it retry with resident tensors allowed.
  if (overlaps.resident || !graph.memory_policy) {
    moved = compact(overlaps.resident);
  } else {
    try {
      moved = compact(false);
    } catch (const RuntimeError&) {
      moved = compact(true);
    }
  }
  // An overlap was found above, so a compaction that moved nothing would leave it in place.
  if (moved == 0) fail("static template data overlaps transients that cannot be relocated");
  ipu_common::log::info("ipu_runtime", "relocated graph allocations for static runtime",
                        {{"moved", moved}, {"needs_resident_relocation", overlaps.resident}});
  return true;
}

// Final check after relocation. Unlike find_overlaps, it fails on any overlap with the static
// runtime or with the tile's executable elements, and it fails when an allocation end passes 32
// bits instead of clamping it.
void check_allocations_clear(const ExecutableGraph& graph, const PlacedAttempt& attempt,
                             std::span<const TileStaticData> data) {
  std::vector<std::optional<std::size_t>> program_of(graph.schedule.tile_count);
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const std::uint16_t logical = attempt.programs[tile].tile;
    if (logical < program_of.size()) program_of[logical] = tile;
  }
  const auto& records = graph.schedule.allocations.records();
  // Each record is checked in parallel and only reads the graph, the attempt and the static data.
  ipu_common::parallel_for_index(records.size(), [&](std::size_t index) {
    const ipu_compiler::AllocationRecord& record = records[index];
    if (!record.kind.is_home() || record.tile >= program_of.size() || !program_of[record.tile]) return;
    const std::size_t tile = *program_of[record.tile];
    std::uint64_t size = record.bytes;
    if (const auto extent = attempt.relocation.accessed_extent.find(index);
        extent != attempt.relocation.accessed_extent.end()) {
      size = std::max<std::uint64_t>(size, extent->second);
    }
    if (record.address + size > std::numeric_limits<std::uint32_t>::max())
      fail("allocation address overflow");
    const AddressRange range{record.address, static_cast<std::uint32_t>(record.address + size)};
    const auto touches = [&](const AddressRanges& ranges) {
      return std::any_of(ranges.begin(), ranges.end(),
                         [&](const AddressRange& r) { return r.overlaps(range); });
    };
    if (touches(data[tile].static_runtime) || touches(attempt.executable_elements[tile])) {
      fail("static runtime or executable memory element overlaps tensor {} ({}) on tile {} at 0x{:x}..0x{:x}",
           record.tensor.value, record.is_resident() ? "resident" : "transient", record.tile, range.start,
           range.end);
    }
  });
}

}  // namespace ipu_runtime

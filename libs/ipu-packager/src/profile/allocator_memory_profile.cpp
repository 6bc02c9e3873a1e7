/*
 * Builds a per-tile memory profile of the allocator's placement. Each allocation record on a
 * logical tile becomes a region with a readable label. Exchange transfers whose staging address is
 * not covered by a staging allocation are added as extra regions. Lookup tables are built once
 * from the schedule. Binding slices of weights, inputs and outputs are indexed by physical tile,
 * so labels can name the bindings a region overlaps. Each tile's regions are then ordered by
 * address and liveness.
 */
#include "ipu_runtime/profile/allocator_memory_profile.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::KernelCommand;
using ipu_compiler::TensorId;
using ipu_package::memory_profile::MemoryRegion;
using ipu_package::memory_profile::TileMemory;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t capped_end(std::uint64_t start, std::uint64_t length) {
  // The length is clamped first so the 64-bit sum cannot overflow, and then the end is clamped.
  // For example, start 0xFFFFFFF0 with length 0x100 gives 0xFFFFFFFF.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(start + std::min<std::uint64_t>(length, kMax), kMax));
}

struct BindingRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t max_end = 0;  // running maximum of the ends up to this range
  std::string_view name;
};

// Binding ranges of every physical tile, sorted by start.
std::vector<std::vector<BindingRange>> binding_ranges(const ExecutableGraph& graph, std::size_t tiles) {
  std::vector<std::vector<BindingRange>> out(tiles);
  for (const auto* list : {&graph.weights, &graph.inputs, &graph.outputs}) {
    for (const auto& binding : *list) {
      for (const auto& slice : binding.slices) {
        // Slices on a physical tile past the table fail here instead of indexing out of bounds.
        if (slice.physical_tile >= tiles) {
          fail("binding {} has a slice on physical tile {} outside the tile table", binding.name,
               slice.physical_tile);
        }
        out[slice.physical_tile].push_back(
            {slice.tile_address, capped_end(slice.tile_address, slice.length), 0, binding.name});
      }
    }
  }
  for (auto& ranges : out) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    std::uint32_t max_end = 0;
    // The running maximum lets a backward scan stop early: once max_end is at or below an address,
    // no earlier range reaches it.
    for (auto& range : ranges) range.max_end = max_end = std::max(max_end, range.end);
  }
  return out;
}

// The names of the ranges that overlap [address, end), once each, in byte order, joined by ", ".
std::string overlapping_names(const std::vector<BindingRange>& ranges, std::uint32_t address,
                              std::uint32_t end) {
  // stop is the first range starting at or after end. For ranges A=[0,10), B=[4,6), C=[20,30) and
  // a query [5,8), the scan starts before C, takes B (6>5) and A (10>5), and yields "A, B".
  auto stop =
      std::partition_point(ranges.begin(), ranges.end(), [&](const auto& r) { return r.start < end; });
  std::vector<std::string_view> names;
  for (auto it = stop; it != ranges.begin();) {
    --it;
    if (it->max_end <= address) break;
    if (it->end > address) names.push_back(it->name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string_view command_name(const KernelCommand& command) {
  // A "label" metadata entry wins, then the kernel name, then an empty view. The empty string is
  // static so the returned view stays valid.
  if (auto label = command.metadata.find("label"); label != command.metadata.end()) return label->second;
  static const std::string empty;
  return command.key ? std::string_view(command.key->kernel) : std::string_view(empty);
}

using TileTensor = std::pair<std::uint16_t, TensorId>;
using PhaseTileTensor = std::tuple<std::size_t, std::uint16_t, TensorId>;

struct Tables {
  // Key (phase, tile, tensor) maps to the [address, end) ranges of exchange-staging allocations.
  absl::flat_hash_map<PhaseTileTensor, std::vector<std::pair<std::uint32_t, std::uint32_t>>> staging;
  // Key (tile, tensor) maps to the label of the first command that outputs that tensor on that
  // tile.
  absl::flat_hash_map<TileTensor, std::string> output_names;
  // (phase, tile, input tensor) -> name of the first command reading it.
  absl::flat_hash_map<PhaseTileTensor, std::string_view> readers;
  std::vector<std::vector<const AllocationRecord*>> records_by_tile;
  // Per destination tile: (phase, transfer) of transfers with a direct staging address.
  std::vector<std::vector<std::pair<std::size_t, const ipu_compiler::Transfer*>>> direct_staging;
};

std::string output_name(const KernelCommand& command) {
  const std::string& kernel = command.key ? command.key->kernel : std::string();
  auto row = command.metadata.find("output_block_row");
  auto column = command.metadata.find("output_block_column");
  // A gemm_ kernel that has both block metadata entries is labeled as an accumulator block; any
  // other command is labeled through command_name.
  if (kernel.size() > 4 && kernel.starts_with("gemm_") && row != command.metadata.end() &&
      column != command.metadata.end()) {
    return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
  }
  return fmt::format("output of {}", command_name(command));
}

Tables build_tables(const ipu_compiler::Schedule& schedule) {
  Tables t;
  t.records_by_tile.resize(schedule.tile_count);
  t.direct_staging.resize(schedule.tile_count);
  for (const auto& record : schedule.allocations) {
    // Records on tiles past tile_count are left out of the per-tile lists but still fill the
    // staging table.
    if (record.tile < schedule.tile_count) t.records_by_tile[record.tile].push_back(&record);
    if (record.kind.is_exchange_staging()) {
      t.staging[{record.kind.phase(), record.tile, record.tensor}].emplace_back(
          record.address, capped_end(record.address, record.bytes));
    }
  }
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* compute = schedule.phases[phase].if_compute()) {
      for (const auto& command : compute->commands) {
        // Phases are visited in order, so the earliest producing command names the output.
        if (!t.output_names.contains({command->tile, command->output})) {
          t.output_names.emplace(TileTensor{command->tile, command->output}, output_name(*command));
        }
        for (TensorId input : command->inputs)
          t.readers.try_emplace({phase, command->tile, input}, command_name(*command));
      }
    } else {
      for (const auto& transfer : schedule.phases[phase].exchange().transfers) {
        // Only transfers that have a staging address and a destination within the schedule are
        // kept.
        if (transfer.staging && transfer.destination < schedule.tile_count) {
          t.direct_staging[transfer.destination].emplace_back(phase, &transfer);
        }
      }
    }
  }
  return t;
}

std::string record_label(const AllocationRecord& record, const Tables& tables,
                         const std::vector<BindingRange>& ranges, const ipu_compiler::Schedule& schedule) {
  // Overlapping binding names come first, then the producer's output name, then a label built from
  // the kind.
  if (auto names = overlapping_names(ranges, record.address, record.end()); !names.empty()) return names;
  if (auto it = tables.output_names.find(TileTensor{record.tile, record.tensor});
      it != tables.output_names.end()) {
    return it->second;
  }
  switch (record.kind.tag()) {
    case ipu_compiler::AllocationKind::Tag::Home:
      return fmt::format("tensor {} home", record.tensor);
    case ipu_compiler::AllocationKind::Tag::HomeAlias:
      return fmt::format("tensor {} alias of {}", record.tensor, record.kind.source());
    case ipu_compiler::AllocationKind::Tag::ExchangeStaging: {
      const std::size_t phase = record.kind.phase();
      // Staging made for phase p is named after its reader in phase p+1 when that phase is a
      // compute phase.
      if (phase + 1 < schedule.phases.size() && schedule.phases[phase + 1].is_compute()) {
        if (auto it = tables.readers.find(PhaseTileTensor{phase + 1, record.tile, record.tensor});
            it != tables.readers.end()) {
          return fmt::format("input to {}", it->second);
        }
      }
      return fmt::format("tensor {} staging for phase {}", record.tensor, phase);
    }
  }
  return {};
}

std::string_view kind_text(const ipu_compiler::AllocationKind& kind) {
  switch (kind.tag()) {
    case ipu_compiler::AllocationKind::Tag::Home:
      return "home";
    case ipu_compiler::AllocationKind::Tag::HomeAlias:
      return "home_alias";
    case ipu_compiler::AllocationKind::Tag::ExchangeStaging:
      return "exchange_staging";
  }
  return {};
}

bool covered(const Tables& tables, std::size_t phase, std::uint16_t tile,
             const ipu_compiler::Transfer& transfer) {
  auto it = tables.staging.find(PhaseTileTensor{phase, tile, transfer.tensor});
  if (it == tables.staging.end()) return false;
  const std::uint32_t address = *transfer.staging;
  const std::uint32_t end = capped_end(address, transfer.bytes);
  // Covered when a staging allocation for the same phase, tile and tensor spans the whole
  // transfer. For example, an allocation [100,200) covers a transfer at 120 of 50 bytes, which
  // ends at 170.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& range) { return range.first <= address && range.second >= end; });
}

}  // namespace

ipu_package::memory_profile::MemoryProfile allocator_memory_profile(const ExecutableGraph& graph) {
  const auto& schedule = graph.schedule;
  const auto topology = ipu_exchange::Topology::c600();
  const Tables tables = build_tables(schedule);
  // The binding ranges are indexed by physical tile, while records use logical tiles;
  // topology.physical maps one to the other.
  const auto ranges = binding_ranges(graph, topology.size());

  ipu_package::memory_profile::MemoryProfile profile;
  profile.memory_base = ipu_exchange::tile_memory::kWindowStart;
  profile.memory_size = ipu_exchange::tile_memory::kWindowBytes;
  profile.tiles.reserve(schedule.tile_count);
  for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
    const std::uint16_t physical = topology.physical(t);
    TileMemory tile{.logical_tile = t, .physical_tile = physical};
    for (const AllocationRecord* record : tables.records_by_tile[t]) {
      tile.regions.push_back({.tensor = record->tensor.value,
                              .kind = std::string(kind_text(record->kind)),
                              .label = record_label(*record, tables, ranges[physical], schedule),
                              .live_from = record->live_from,
                              .live_until = record->live_until,
                              .address = record->address,
                              .bytes = record->bytes});
    }
    for (const auto& [phase, transfer] : tables.direct_staging[t]) {
      // Transfers already shown by a staging allocation are skipped so they are not listed twice.
      if (covered(tables, phase, t, *transfer)) continue;
      tile.regions.push_back({.tensor = transfer->tensor.value,
                              .kind = "exchange_staging",
                              .label = fmt::format("exchange staging tensor {}", transfer->tensor),
                              .live_from = phase,
                              .live_until = phase + 1,
                              .address = *transfer->staging,
                              .bytes = transfer->bytes});
    }
    // The sort is stable, so when keys are equal, records stay ahead of transfers and keep their
    // schedule order.
    std::stable_sort(tile.regions.begin(), tile.regions.end(),
                     [](const MemoryRegion& a, const MemoryRegion& b) {
                       return std::tie(a.address, a.live_from, a.live_until) <
                              std::tie(b.address, b.live_from, b.live_until);
                     });
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace ipu_runtime

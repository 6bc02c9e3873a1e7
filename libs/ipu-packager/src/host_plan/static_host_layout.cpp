/*
 * Plans how a graph's weights, inputs and outputs move between host and tiles.
 * build_static_host_layout cuts each binding list into chunks and gives every tile touched by any
 * list one slot in a shared host data page. It batches each list, moves to-tile transfers that end
 * above the packet window into one low staging range, and checks every packet through
 * ipu_exchange. It then fills the host exchange with an optional "initialize" call for the
 * weights, a "graph" call for the inputs and outputs, and a command page plus a data page sized to
 * the slots.
 */
#include "ipu_runtime/host_plan/static_host_layout.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/host_packets.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_plan/host_addresses.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";
// Phase counts are doubled batch counts, so a batch count must stay below 2^31.
constexpr std::uint64_t kHalfRange = std::uint64_t{1} << 31;

bool needs_staging(const StaticHostTransfer& transfer) {
  const auto end = ipu_common::checked_add(transfer.tile_address, transfer.bytes);
  // A transfer needs staging when its tile range ends above the packet window, or when its end
  // overflows 32 bits.
  return !end || *end > kHostPacketWindowEnd;
}

std::size_t transfer_count(const std::vector<StaticHostPhase>& phases) {
  std::size_t count = 0;
  for (const StaticHostPhase& phase : phases) count += phase.transfers.size();
  return count;
}

// Moves every weight and input packet whose tile range ends above the packet
// window to one shared staging range; returns its address (0 when none).
std::uint32_t stage_transfers(const ExecutableGraph& graph, StaticHostLayout& layout,
                              std::uint32_t& staging_bytes) {
  // Marks every tile that needs staging. All staged transfers share one range, so its size is the
  // largest staged transfer.
  std::vector<bool> staged_tile(std::size_t{1} << 16, false);
  staging_bytes = 0;
  for (const auto* phases : {&layout.weight_phases, &layout.input_phases}) {
    for (const StaticHostPhase& phase : *phases) {
      for (const StaticHostTransfer& transfer : phase.transfers) {
        if (!needs_staging(transfer)) continue;
        staging_bytes = std::max(staging_bytes, transfer.bytes);
        staged_tile[transfer.physical_tile] = true;
      }
    }
  }
  std::set<std::uint16_t> tiles;
  for (std::size_t t = 0; t < staged_tile.size(); ++t) {
    // Tiles arrive in ascending order, so each insert goes at the end.
    if (staged_tile[t]) tiles.insert(tiles.end(), static_cast<std::uint16_t>(t));
  }
  const std::uint32_t address =
      staging_bytes > 0 ? allocate_low_runtime_range(graph, staging_bytes, tiles) : 0;
  for (auto* phases : {&layout.weight_phases, &layout.input_phases}) {
    for (StaticHostPhase& phase : *phases) {
      for (StaticHostTransfer& transfer : phase.transfers) {
        // A staged transfer lands in the staging range, and its original tile address becomes
        // copy_destination; host_run_descriptor_words later encodes that copy.
        if (needs_staging(transfer)) {
          if (staging_bytes == 0) fail("missing host staging allocation");
          transfer.copy_destination = transfer.tile_address;
          transfer.tile_address = address;
        }
        (void)ipu_exchange::plan_host_to_tile(transfer.physical_tile, transfer.tile_address,
                                              transfer.host_offset, transfer.bytes);
      }
    }
  }
  return address;
}

void check_outputs(const std::vector<StaticHostPhase>& phases) {
  for (const StaticHostPhase& phase : phases) {
    for (const StaticHostTransfer& t : phase.transfers) {
      (void)ipu_exchange::plan_tile_to_host(t.physical_tile, t.tile_address, t.host_offset, t.bytes);
    }
  }
}

// Each distinct tile gets one slot. Slots are numbered 0, 1, 2 and so on in the map's iteration
// order, and a repeated tile keeps its first entry.
TileSlotMap slot_map(std::initializer_list<const std::vector<HostTransferChunk>*> lists) {
  TileSlotMap slots;
  for (const auto* chunks : lists) {
    for (const HostTransferChunk& chunk : *chunks) slots.emplace(chunk.physical_tile, 0);
  }
  std::uint64_t next = 0;
  for (auto& [tile, slot] : slots) slot = narrow<std::uint32_t>(next++);
  return slots;
}

// With one invocation the count is 2b − 1, otherwise 2b; for 3 batches that is 5 and 6 phases.
std::uint32_t graph_phase_count(std::uint32_t graph_batches, std::uint32_t invocations) {
  if (invocations == 1) return host_transfer_phase_count(graph_batches);
  if (graph_batches >= kHalfRange) fail("host graph phase count overflow");
  return 2 * graph_batches;
}

// Consumes the weight transfers and batch ends; the call runs once with twice as many phases as
// batches.
ipu_package::HostCall initialize_call(std::size_t batch_count, HostTransferBatches& weights) {
  const auto batches = narrow<std::uint32_t>(batch_count);
  if (batches >= kHalfRange) fail("host initialization phase count overflow");
  ipu_package::HostCall call;
  call.name = "initialize";
  call.input_transfers = std::move(weights.transfers);
  call.input_batch_ends = std::move(weights.batch_ends);
  call.command_word = 0;
  call.phases = 2 * batches;
  call.invocations = 1;
  return call;
}

void log_layout(const StaticHostLayout& layout, std::size_t slot_count, std::uint32_t staging_bytes) {
  ipu_common::log::info(kTarget, "planned static host-transfer layout",
                        {{"weight_transfers", transfer_count(layout.weight_phases)},
                         {"weight_batches", layout.weight_phases.size()},
                         {"input_transfers", transfer_count(layout.input_phases)},
                         {"input_batches", layout.input_phases.size()},
                         {"output_transfers", transfer_count(layout.output_phases)},
                         {"output_batches", layout.output_phases.size()},
                         {"host_buffer_bytes", std::uint64_t{slot_count} * kHostSlotBytes},
                         {"staging_bytes", staging_bytes}});
}

}  // namespace

std::uint32_t host_transfer_phase_count(std::uint32_t batches) {
  // Zero batches give zero phases; otherwise 3 batches give 5 phases.
  if (batches == 0) return 0;
  if (batches >= kHalfRange) fail("host phase count overflow");
  return 2 * batches - 1;
}

// Tries candidates from kHostStagingFirst to kHostStagingLast in steps of kHostStagingStep. It
// returns the first [start, start + size) that ends within the packet window and overlaps no
// occupying Home record on any listed tile.
std::uint32_t allocate_low_runtime_range(const ExecutableGraph& graph, std::uint32_t size,
                                         const std::set<std::uint16_t>& tiles) {
  // Every candidate lies inside [first, window end): only Home records of the
  // listed tiles that meet it can reject one, merged into sorted intervals.
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  const auto physical = topology.physical_ids();
  bool unknown_tile = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
  for (const ipu_compiler::AllocationRecord& record : graph.schedule.allocations.records()) {
    // A record whose tile lies outside the topology makes every candidate be skipped, so the
    // search ends in failure.
    if (record.tile >= physical.size()) {
      unknown_tile = true;
      break;
    }
    if (!record.kind.is_home() || !tiles.contains(physical[record.tile])) continue;
    if (record.address < kHostPacketWindowEnd && record.end() > kHostStagingFirst && record.occupies()) {
      taken.emplace_back(record.address, record.end());
    }
  }
  std::sort(taken.begin(), taken.end());
  // Running maximum of the ends, so a search by start finds any cover.
  for (std::size_t i = 1; i < taken.size(); ++i)
    taken[i].second = std::max(taken[i].second, taken[i - 1].second);

  for (std::uint32_t start = kHostStagingFirst; start <= kHostStagingLast; start += kHostStagingStep) {
    const auto end = ipu_common::checked_add(start, size);
    if (!end) fail("low runtime allocation overflow");
    if (*end > kHostPacketWindowEnd || unknown_tile) continue;
    // Records starting before the candidate's end overlap it when the
    // furthest of their ends passes its start.
    const auto first_after = std::lower_bound(
        taken.begin(), taken.end(), *end, [](const auto& range, std::uint32_t e) { return range.first < e; });
    if (first_after == taken.begin() || std::prev(first_after)->second <= start) return start;
  }
  fail("no exchange-window range is available for host runtime data");
}

StaticHostLayout build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations) {
  StaticHostLayout layout;
  // With nothing to move, the layout stays empty, with no calls and no pages.
  if (graph.weights.empty() && graph.inputs.empty() && graph.outputs.empty()) return layout;

  // File offsets start at 0 separately for each of the three lists.
  std::uint64_t weight_base = 0;
  std::uint64_t input_base = 0;
  std::uint64_t output_base = 0;
  auto weight_chunks = collect_host_bindings(graph.weights, HostTransferDirection::ToTile, weight_base);
  auto input_chunks = collect_host_bindings(graph.inputs, HostTransferDirection::ToTile, input_base);
  auto output_chunks = collect_host_bindings(graph.outputs, HostTransferDirection::ToHost, output_base);
  // One slot map serves all three lists, so a tile uses the same slot for weights, inputs and
  // outputs.
  const TileSlotMap slots = slot_map({&weight_chunks, &input_chunks, &output_chunks});

  HostTransferBatches weights = batch_host_transfers(std::move(weight_chunks), slots);
  HostTransferBatches inputs = batch_host_transfers(std::move(input_chunks), slots);
  HostTransferBatches outputs = batch_host_transfers(std::move(output_chunks), slots);
  layout.weight_phases = std::move(weights.phases);
  layout.input_phases = std::move(inputs.phases);
  layout.output_phases = std::move(outputs.phases);

  std::uint32_t staging_bytes = 0;
  // Staging changes only weight and input transfers; outputs are checked without change.
  layout.staging_address = stage_transfers(graph, layout, staging_bytes);
  check_outputs(layout.output_phases);

  // The graph call's batches are the input batches plus the output batches.
  const auto graph_batches = narrow<std::uint32_t>(std::uint64_t{layout.input_phases.size()} +
                                                   std::uint64_t{layout.output_phases.size()});
  log_layout(layout, slots.size(), staging_bytes);
  const std::uint32_t graph_phases = graph_phase_count(graph_batches, invocations);

  ipu_package::HostExchange& exchange = layout.host_exchange;
  // The initialize call exists only when there are weight batches; the graph call is always added.
  if (!layout.weight_phases.empty()) {
    exchange.calls.push_back(initialize_call(layout.weight_phases.size(), weights));
  }
  ipu_package::HostCall graph_call;
  graph_call.name = "graph";
  graph_call.input_transfers = std::move(inputs.transfers);
  graph_call.output_transfers = std::move(outputs.transfers);
  graph_call.input_batch_ends = std::move(inputs.batch_ends);
  graph_call.output_batch_ends = std::move(outputs.batch_ends);
  graph_call.command_word = 0;
  graph_call.phases = graph_phases;
  graph_call.invocations = invocations;
  exchange.calls.push_back(std::move(graph_call));

  // Bounds the slot count before it is multiplied into the data page size.
  if (slots.size() >= (std::uint64_t{1} << 52)) fail("host data buffer size overflow");
  // At least one slot is counted, so the data page is never empty.
  const std::uint64_t data_page_bytes = std::max<std::uint64_t>(slots.size(), 1) * kHostSlotBytes;
  exchange.pages = {ipu_package::HostPage{kHostCommandPageId, kHostSlotBytes},
                    ipu_package::HostPage{kHostDataPageId, data_page_bytes}};
  exchange.attached_page_ids = {kHostCommandPageId, kHostDataPageId};
  exchange.command_offset = 0;
  exchange.final_mark = kHostExchangeFinalMark;
  exchange.command_page = kHostCommandPageId;
  return layout;
}

}  // namespace ipu_runtime

/*
 * Tests build_static_host_layout from bindings to the host exchange it plans. It checks which
 * calls it creates and how many phases each one gets, how buffer slots follow ascending tiles, and
 * which transfers are staged through one shared low exchange-window range. It also checks the
 * summary event it logs and the errors for inputs it cannot plan. Separate tests cover the 32-byte
 * candidate walk of allocate_low_runtime_range and the phase count, with a sync between batches,
 * that host_transfer_phase_count returns.
 */
#include "ipu_runtime/host_plan/static_host_layout.hpp"

#include <gtest/gtest.h>

#include "host_plan_fixture.hpp"
#include "ipu_common/log.hpp"

namespace ipu_runtime {
namespace {

using test::binding;
using test::slice;
using test::thrown_error_text;

ipu_compiler::AllocationRecord home(std::uint16_t physical_tile, std::uint32_t address, std::uint32_t bytes) {
  // Records the allocation under the logical id of the given physical tile, so callers can pass
  // physical tiles.
  return ipu_compiler::AllocationRecord{.kind = ipu_compiler::AllocationKind::home(),
                                        .tensor = ipu_compiler::TensorId(1),
                                        .tile = test::logical_of(physical_tile),
                                        .address = address,
                                        .bytes = bytes};
}

// n chunks of 64 bytes on one tile: n batches of the list.
ipu_package::Binding chunks_on(std::string name, std::uint16_t tile, std::uint32_t n) {
  std::vector<ipu_package::HostSlice> slices;
  // Every slice starts at file offset 0, holds 4096 bytes as one chunk, and goes to the next
  // 4096-byte destination. Each slice therefore becomes its own batch.
  for (std::uint32_t i = 0; i < n; ++i) slices.push_back(slice(0, 4096, tile, 0x60000 + 4096 * i));
  return binding(std::move(name), std::move(slices));
}

TEST(StaticHostLayout, NoBindingsGiveTheEmptyLayout) {
  const StaticHostLayout layout = build_static_host_layout(ExecutableGraph{}, 1);
  // An empty graph produces a default layout, with no calls and a final mark of zero.
  EXPECT_EQ(layout, StaticHostLayout{});
  EXPECT_TRUE(layout.host_exchange.calls.empty());
  EXPECT_EQ(layout.host_exchange.final_mark, 0u);
}

TEST(StaticHostLayout, InputsAndOutputsWithoutWeightsHaveOnlyTheGraphCall) {
  const ExecutableGraph graph{.inputs = {binding("x", {slice(0, 4096 * 3, 0, 0x60000)})},
                              .outputs = {chunks_on("y", 2, 2)}};
  for (const std::uint32_t invocations : {1u, 2u, 5u}) {
    const StaticHostLayout layout = build_static_host_layout(graph, invocations);
    ASSERT_EQ(layout.host_exchange.calls.size(), 1u);
    const ipu_package::HostCall& call = layout.host_exchange.calls[0];
    EXPECT_EQ(call.name, "graph");
    // 3 input batches and 2 output batches.
    EXPECT_EQ(call.phases, invocations == 1 ? 9u : 10u);
    EXPECT_EQ(call.invocations, invocations);
    EXPECT_EQ(call.input_batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(call.output_batch_ends, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(layout.input_phases.size(), 3u);
    EXPECT_EQ(layout.output_phases.size(), 2u);
  }
}

TEST(StaticHostLayout, WeightsOnlyHaveAnInitializeCallAndAnEmptyGraphCall) {
  const ExecutableGraph graph{.weights = {chunks_on("w", 64, 3)}};
  for (const std::uint32_t invocations : {1u, 4u}) {
    const StaticHostLayout layout = build_static_host_layout(graph, invocations);
    ASSERT_EQ(layout.host_exchange.calls.size(), 2u);
    const ipu_package::HostCall& init = layout.host_exchange.calls[0];
    EXPECT_EQ(init.name, "initialize");
    // Two phases for each of the three weight batches.
    EXPECT_EQ(init.phases, 6u);
    EXPECT_EQ(init.invocations, 1u);
    EXPECT_EQ(init.input_transfers.size(), 3u);
    EXPECT_EQ(init.input_batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(init.output_transfers.empty());
    const ipu_package::HostCall& run = layout.host_exchange.calls[1];
    EXPECT_EQ(run.name, "graph");
    EXPECT_EQ(run.phases, 0u);
    EXPECT_EQ(run.invocations, invocations);
    EXPECT_TRUE(run.input_transfers.empty() && run.output_transfers.empty());

    const ipu_package::HostExchange& exchange = layout.host_exchange;
    // Page 1 holds one 4096-byte block for the only transfer tile, 64.
    EXPECT_EQ(exchange.pages, (std::vector<ipu_package::HostPage>{{0, 4096}, {1, 4096}}));
    EXPECT_EQ(exchange.attached_page_ids, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(exchange.final_mark, 23u);
    EXPECT_EQ(exchange.command_page, 0u);
    EXPECT_EQ(exchange.command_offset, 0u);
  }
}

TEST(StaticHostLayout, SlotsFollowAscendingTilesOverAllLists) {
  const ExecutableGraph graph{.weights = {binding("w", {slice(0, 64, 66, 0x60000)})},
                              .inputs = {binding("x", {slice(0, 64, 2, 0x60000)})},
                              .outputs = {binding("y", {slice(0, 64, 0, 0x60000)})}};
  const StaticHostLayout layout = build_static_host_layout(graph, 1);
  // Slots are dealt by ascending tile over weights, inputs and outputs together: tile 0 gets slot
  // 0 (4096), tile 2 gets slot 1 (8192), and tile 66 gets slot 2 (12288).
  EXPECT_EQ(layout.output_phases[0].transfers[0].host_offset, 4096u);      // tile 0: slot 0
  EXPECT_EQ(layout.input_phases[0].transfers[0].host_offset, 2 * 4096u);   // tile 2: slot 1
  EXPECT_EQ(layout.weight_phases[0].transfers[0].host_offset, 3 * 4096u);  // tile 66: slot 2
  // Page 1 holds one 4096-byte block per slot.
  EXPECT_EQ(layout.host_exchange.pages[1].size, 3 * 4096u);
}

TEST(StaticHostLayout, StagesTransfersAboveThePacketWindowInOneSharedRange) {
  ExecutableGraph graph{.weights = {binding("w", {slice(0, 4096, 2, 0x60000)})},
                        .inputs = {binding("x", {slice(0, 512, 64, 0x60000)})}};
  // A Home allocation on one staging tile moves the range for both; other
  // tiles' allocations and non-Home records do not count.
  graph.schedule.allocations.push(home(64, 0x50180, 0x40));
  graph.schedule.allocations.push(home(66, 0x50000, 0x4000));
  auto alias = home(2, 0x501C0, 0x100);
  alias.kind = ipu_compiler::AllocationKind::home_alias(ipu_compiler::TensorId(9));
  graph.schedule.allocations.push(alias);

  ipu_common::log::ScopedCapture capture;
  const StaticHostLayout layout = build_static_host_layout(graph, 1);
  EXPECT_EQ(layout.staging_address, 0x501C0u);
  const StaticHostTransfer& w = layout.weight_phases[0].transfers[0];
  const StaticHostTransfer& x = layout.input_phases[0].transfers[0];
  EXPECT_EQ(w.copy_destination, 0x60000u);
  EXPECT_EQ(w.tile_address, 0x501C0u);
  EXPECT_EQ(x.copy_destination, 0x60000u);
  EXPECT_EQ(x.tile_address, 0x501C0u);

  const auto events = capture.find("planned static host-transfer layout");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ipu_runtime");
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"weight_transfers", 1}, {"weight_batches", 1}, {"input_transfers", 1},      {"input_batches", 1},
      {"output_transfers", 0}, {"output_batches", 0}, {"host_buffer_bytes", 8192}, {"staging_bytes", 4096}};
  for (const auto& [name, value] : fields) {
    ASSERT_NE(events[0].field(name), nullptr) << name;
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field(name)), value) << name;
  }
}

TEST(StaticHostLayout, StagesOnlyTransfersEndingAboveTheWindow) {
  const ExecutableGraph graph{
      .inputs = {binding("fits", {slice(0, 64, 0, 0x53FC0)}), binding("above", {slice(0, 64, 2, 0x53FE0)})}};
  const StaticHostLayout layout = build_static_host_layout(graph, 1);
  const auto& transfers = layout.input_phases[0].transfers;
  EXPECT_EQ(transfers[0].copy_destination, std::nullopt);
  EXPECT_EQ(transfers[0].tile_address, 0x53FC0u);
  EXPECT_EQ(transfers[1].copy_destination, 0x53FE0u);
  EXPECT_EQ(transfers[1].tile_address, 0x50180u);
  EXPECT_EQ(layout.staging_address, 0x50180u);
}

TEST(StaticHostLayout, OutputsAreNeverStaged) {
  const ExecutableGraph graph{.outputs = {binding("y", {slice(0, 4096, 0, 0x90000)})}};
  const StaticHostLayout layout = build_static_host_layout(graph, 1);
  // A staging address of zero here goes with no staged transfer.
  EXPECT_EQ(layout.staging_address, 0u);
  EXPECT_EQ(layout.output_phases[0].transfers[0].tile_address, 0x90000u);
  // A single output batch is a single phase.
  EXPECT_EQ(layout.host_exchange.calls[0].phases, 1u);
}

TEST(StaticHostLayout, EmptySlicesGiveNoBatchesButStillOneDataSlot) {
  const ExecutableGraph graph{.inputs = {binding("x", {slice(0, 0, 0, 0x60000)})}};
  ipu_common::log::ScopedCapture capture;
  const StaticHostLayout layout = build_static_host_layout(graph, 1);
  EXPECT_TRUE(layout.input_phases.empty());
  ASSERT_EQ(layout.host_exchange.calls.size(), 1u);
  EXPECT_EQ(layout.host_exchange.calls[0].phases, 0u);
  // A zero-length slice makes no batch, yet its tile still gets a 4096-byte slot on page 1.
  EXPECT_EQ(layout.host_exchange.pages[1], (ipu_package::HostPage{1, 4096}));
  const auto events = capture.find("planned static host-transfer layout");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("host_buffer_bytes")), 0u);
}

TEST(StaticHostLayout, Failures) {
  ExecutableGraph covered{.weights = {binding("w", {slice(0, 64, 2, 0x60000)})}};
  // The Home record covers 0x50180 up to 0x60000, leaving no room for the staged weight.
  covered.schedule.allocations.push(home(2, 0x50180, 0x10000 - 0x180));
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { build_static_host_layout(covered, 1); }),
            "no exchange-window range is available for host runtime data");

  // Transfers that no packet plan accepts: a directly landing input off the
  // 32-byte grid, an output of a length off the 4-byte grid.
  const ExecutableGraph misaligned{.inputs = {binding("x", {slice(0, 64, 0, 0x50010)})}};
  EXPECT_EQ(test::exchange_error_of([&] { build_static_host_layout(misaligned, 1); }).kind(),
            ipu_exchange::ExchangeError::Kind::HostPacket);
  const ExecutableGraph odd_output{.outputs = {binding("y", {slice(0, 6, 0, 0x60000)})}};
  EXPECT_EQ(test::exchange_error_of([&] { build_static_host_layout(odd_output, 1); }).kind(),
            ipu_exchange::ExchangeError::Kind::HostPacket);
}

// Candidates start at 0x50180 and must end by 0x54000, so 0x3E80 bytes fit exactly and 0x3E81 do
// not. A size of 0xFFFFFFFF overflows the end address.
TEST(AllocateLowRuntimeRange, WalksCandidatesInStepsOf32) {
  ExecutableGraph graph;
  EXPECT_EQ(allocate_low_runtime_range(graph, 0x3E80, {0}), 0x50180u);  // ends at 0x54000
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { allocate_low_runtime_range(graph, 0x3E81, {0}); }),
            "no exchange-window range is available for host runtime data");
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { allocate_low_runtime_range(graph, 0xFFFFFFFF, {0}); }),
            "low runtime allocation overflow");

  // Touching ranges pass; a record ending inside the candidate rejects it.
  graph.schedule.allocations.push(home(0, 0x50100, 0xA1));  // ends at 0x501A1
  graph.schedule.allocations.push(home(0, 0x501E0, 0x20));
  EXPECT_EQ(allocate_low_runtime_range(graph, 0x20, {0}), 0x501C0u);
  EXPECT_EQ(allocate_low_runtime_range(graph, 0x40, {0}), 0x50200u);
  EXPECT_EQ(allocate_low_runtime_range(graph, 0x40, {2}), 0x50180u);

  // A record on a tile outside the C600 table rejects every candidate.
  graph.schedule.allocations.push(
      ipu_compiler::AllocationRecord{.tile = 1472, .address = 0x90000, .bytes = 4});
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { allocate_low_runtime_range(graph, 0x40, {2}); }),
            "no exchange-window range is available for host runtime data");
}

TEST(HostTransferPhaseCount, OneSyncBetweenEachTwoBatches) {
  // Batches are separated by one sync each, so n batches make 2n - 1 phases and zero batches make
  // none.
  EXPECT_EQ(host_transfer_phase_count(0), 0u);
  EXPECT_EQ(host_transfer_phase_count(1), 1u);
  EXPECT_EQ(host_transfer_phase_count(3), 5u);
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFF), 0xFFFFFFFDu);
  // 0x7FFFFFFF is the largest batch count accepted. One more throws.
  EXPECT_EQ(thrown_error_text<RuntimeError>([] { host_transfer_phase_count(0x80000000u); }),
            "host phase count overflow");
}

}  // namespace
}  // namespace ipu_runtime

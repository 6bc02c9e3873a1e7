// The checks of a packaging attempt: tile numbering and permanent weight
// allocations, the shared exchange launch count, the host transfer report,
// and the retained symbols and shared links of the preliminary images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/object_writer.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "packager/packaging_attempt_checks.hpp"
#include "packager/packaging_attempt_host.hpp"
#include "packager/packaging_attempt_links.hpp"

namespace ipu_runtime {
namespace {

using packager_test::binding;
using packager_test::c600;
using packager_test::GraphBuilder;
using packager_test::physical_of;
using packager_test::slice;
using ::testing::ThrowsMessage;

// Every test that expects the checks to pass builds a schedule for exactly this many tiles, since
// a smaller schedule is rejected before anything else is checked.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

TEST(ResidentWeights, ScheduleMustCoverEveryTile) {
  // A schedule for only 16 tiles fails the coverage check before any weight binding is looked at.
  GraphBuilder builder(16);
  EXPECT_THAT(
      [&] { check_resident_weights(builder.graph, c600()); },
      ThrowsMessage<RuntimeError>("the direct C600 runtime requires a schedule for every discovered tile"));
}

TEST(ResidentWeights, SlicesLieInsideOnePermanentAllocation) {
  GraphBuilder builder(kTiles);
  // Tensors 1 and 2 are contiguous permanent allocations on logical tile 3 (0x90000..0x90100 and
  // 0x90100..0x90200), yet the checks below treat them as separate ranges.
  builder.home(1, 3, 0x90000, 0x100);
  builder.home(2, 3, 0x90100, 0x100);         // adjacent to tensor 1
  builder.home(3, 3, 0x90400, 0x100, 0, 10);  // transient
  builder.home(4, 3, 0x90800, 0x400);
  builder.home(5, 3, 0x90900, 0x10);  // inside tensor 4: the running end stays 0x90c00
  const auto check = [&](std::uint32_t address, std::uint64_t length) {
    // Each call replaces the weights with a single binding of one slice on tile 3, so every case
    // is checked on its own.
    builder.graph.weights = {binding("w", {slice(3, address, length)})};
    check_resident_weights(builder.graph, c600());
  };
  EXPECT_NO_THROW(check(0x90000, 0x100));
  // 0x90a00 + 0x200 = 0x90c00, so the slice ends exactly at the end of tensor 4 and is accepted;
  // tensor 5 nested inside it does not split the range.
  EXPECT_NO_THROW(check(0x90a00, 0x200));
  const std::string tile = std::to_string(physical_of(3));
  // The slice 0x900f0..0x90110 starts in tensor 1 and ends in tensor 2; because the allocations
  // are not merged, it fits neither and is rejected.
  EXPECT_THAT([&] { check(0x900f0, 0x20); },  // straddles two adjacent allocations
              ThrowsMessage<RuntimeError>("resident host tensor w slice on physical tile " + tile +
                                          " at 0x900f0..0x90110 has no permanent allocation"));
  EXPECT_THAT([&] { check(0x90400, 0x10); },  // only a transient lies there
              ThrowsMessage<RuntimeError>("resident host tensor w slice on physical tile " + tile +
                                          " at 0x90400..0x90410 has no permanent allocation"));
  // 0xfffffff0 + 0x20 = 0x100000010, which does not fit in 32 bits, so the slice end is rejected
  // before any lookup.
  EXPECT_THAT([&] { check(0xfffffff0, 0x20); },
              ThrowsMessage<RuntimeError>("resident host binding address overflow"));
  // A length of 0x100000000 needs more than 32 bits; the failed conversion surfaces as a
  // RuntimeError carrying the conversion's own message.
  EXPECT_THAT([&] { check(0x90000, 0x100000000); },
              ThrowsMessage<RuntimeError>("out of range integral type conversion attempted"));

  // No tensor is homed on tile 4, so any slice there lacks a permanent allocation.
  builder.graph.weights = {binding("w", {slice(4, 0x90000, 0x10)})};  // a tile without permanent data
  EXPECT_THROW(check_resident_weights(builder.graph, c600()), RuntimeError);
}

TEST(ResidentWeights, RecordErrors) {
  GraphBuilder overflow(kTiles);
  // The same 32-bit overflow (0xfffffff0 + 0x20), now in an allocation record rather than a
  // binding.
  overflow.home(1, 0, 0xfffffff0, 0x20);
  EXPECT_THAT([&] { check_resident_weights(overflow.graph, c600()); },
              ThrowsMessage<RuntimeError>("resident allocation address overflow"));
  GraphBuilder outside(kTiles);
  // Tile kTiles is one past the last logical tile; the exchange layer's own ExchangeError
  // propagates unchanged, as the message naming tile 1472 shows.
  outside.home(1, kTiles, 0x90000, 0x20);
  EXPECT_THAT([&] { check_resident_weights(outside.graph, c600()); },
              ThrowsMessage<ipu_exchange::ExchangeError>("logical tile 1472 is out of range"));
}

TEST(ExchangeLaunchCount, EveryTileSharesIt) {
  // An empty list yields zero, and a list whose entries all agree yields that shared value.
  EXPECT_EQ(exchange_launch_count(std::vector<std::size_t>{}), 0u);
  EXPECT_EQ(exchange_launch_count(std::vector<std::size_t>{3, 3, 3}), 3u);
  EXPECT_THAT(
      [] {
        exchange_launch_count(std::vector<std::size_t>{3, 2, 3});
      },
      ThrowsMessage<RuntimeError>("per-tile programs disagree on exchange launch count"));
}

TEST(ExchangePlanEnds, ReportTheirRange) {
  ipu_common::log::ScopedCapture capture;
  // One event is logged per call, including for an empty list.
  log_exchange_plan_ends(std::vector<std::uint32_t>{0x58200, 0x58040, 0x5a000});
  log_exchange_plan_ends({});
  const auto events = capture.find("deduplicated device exchange plans");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*events[0].field("minimum_plan_end")), "0x58040");
  EXPECT_EQ(std::get<std::string>(*events[0].field("maximum_plan_end")), "0x5a000");
  // With no plan ends, the reported minimum falls back to 0x58000.
  EXPECT_EQ(std::get<std::string>(*events[1].field("minimum_plan_end")), "0x58000");
}

TEST(StaticHostTransfers, ReportEachTransferAndRejectTilesWithoutPackets) {
  StaticHostLayout layout;
  // The first transfer has no copy destination and no explicit direction, so it is reported as
  // ToTile and its copy_destination field is left out.
  layout.weight_phases = {StaticHostPhase{{StaticHostTransfer{std::nullopt, 0x60000, 0x1000, 64, 0x47}}}};
  layout.output_phases = {
      StaticHostPhase{{StaticHostTransfer{0x90000, 0x50000, 0x2000, 32, 5, HostTransferDirection::ToHost}}}};
  {
    ipu_common::log::ScopedCapture capture;
    check_static_host_transfers(layout);
    const auto events = capture.find("planned static host transfer");
    ASSERT_EQ(events.size(), 2u);
    // The reported tile is the transfer's last field masked with 0x3d.
    EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("xreq_physical_tile")), 0x47u & 0x3du);
    EXPECT_EQ(events[0].field("copy_destination"), nullptr);
    EXPECT_EQ(std::get<std::string>(*events[0].field("direction")), "ToTile");
    // The output transfer is reported with phase index 1.
    EXPECT_EQ(std::get<std::uint64_t>(*events[1].field("phase_index")), 1u);
    EXPECT_EQ(std::get<std::string>(*events[1].field("copy_destination")), "0x90000");
    EXPECT_EQ(std::get<std::string>(*events[1].field("host_offset")), "0x2000");
  }
  ipu_common::log::ScopedCapture quiet;
  // A layout with no phases logs nothing at all.
  check_static_host_transfers(StaticHostLayout{});
  EXPECT_TRUE(quiet.events().empty());

  layout.input_phases = {StaticHostPhase{{StaticHostTransfer{std::nullopt, 0x60000, 0, 4, 0x1000}}}};
  // The exchange layer rejects this input transfer, and its ExchangeError propagates rather than
  // being wrapped in a RuntimeError.
  EXPECT_THROW(check_static_host_transfers(layout), ipu_exchange::ExchangeError);
}

TEST(RetainedSymbols, BaseListAndTileAdditions) {
  EXPECT_EQ(base_retained_symbols(false, false),
            (std::vector<std::string>{"veltra_static_worker_barrier", "veltra_static_complete",
                                      "veltra_static_host_run", "veltra_static_repeat_call"}));
  // Setting both flags appends three symbols to the four base ones, and the template patch routine
  // comes last.
  EXPECT_EQ(base_retained_symbols(true, true).size(), 7u);
  EXPECT_EQ(base_retained_symbols(true, true).back(), "veltra_static_template_patch");

  GraphBuilder builder(kTiles);
  builder.home(1, 0, 0x90000, 0x40);
  builder.compute({packager_test::command("gelu", 0, {}, 1), packager_test::command("add", 0, {}, 1)});
  builder.compute({packager_test::command("gelu", 0, {}, 1)});
  // Only tile 0's lowered program is used; both compute steps place their commands on tile 0.
  const ipu_compiler::LoweredTileProgram program =
      ipu_compiler::lower_tile_programs_for_codegen(builder.graph.schedule, c600()).at(0);
  const std::vector<std::string> base = base_retained_symbols(false, false);
  const std::vector<std::string> templates{"veltra_layer_norm"};
  const std::vector<std::string> kernels{"veltra_add"};
  // The result is sorted and holds each name once: veltra_add comes from both the program and the
  // kernel list yet appears once, and the layer norm template and the exchange compute run routine
  // are added to the base list.
  EXPECT_EQ(
      tile_retained_symbols(base, program, {true, templates, kernels}),
      (std::vector<std::string>{"veltra_add", "veltra_gelu", "veltra_layer_norm", "veltra_static_complete",
                                "veltra_static_exchange_compute_run", "veltra_static_host_run",
                                "veltra_static_repeat_call", "veltra_static_worker_barrier"}));
}

// A support object: the entry and one 16-byte routine per name.
std::vector<std::uint8_t> support_object(const std::vector<std::string>& routines) {
  ipu_elf::ObjectWriter writer;
  const auto code = [&](const std::string& name) {
    // Each routine gets its own allocatable, executable section of 16 bytes with alignment 4, so
    // routines can be kept or dropped one by one.
    const std::uint32_t section = writer.add_section({.name = ".text." + name,
                                                      .flags = SHF_ALLOC | SHF_EXECINSTR,
                                                      .contents = std::vector<std::uint8_t>(16, 1),
                                                      .addralign = 4});
    writer.add_symbol({.name = name, .section = section, .type = STT_FUNC});
  };
  // The entry routine is always written first, ahead of the requested names.
  code("veltra_static_start");
  for (const std::string& name : routines) code(name);
  return writer.write();
}

TEST(PreliminaryImages, OneLinkPerDistinctListSharedByTiles) {
  const std::vector<std::uint8_t> bytes = support_object({"a", "b"});
  const ipu_elf::ParsedObject object(bytes);
  const std::vector<const ipu_elf::ParsedObject*> objects{&object};
  // Tiles 0 and 2 request the same list, so only two distinct links are needed.
  const std::vector<std::vector<std::string>> retained{{"a"}, {"a", "b"}, {"a"}};
  ipu_common::log::ScopedCapture capture;
  const PreliminaryImages images = link_preliminary_images(objects, retained);
  EXPECT_EQ(images.images.size(), 2u);
  // Tile 2 points at image 0, the image linked for tile 0.
  EXPECT_EQ(images.image_of_tile, (std::vector<std::size_t>{0, 1, 0}));
  EXPECT_TRUE(images.of_tile(0).symbols.contains("a"));
  EXPECT_FALSE(images.of_tile(0).symbols.contains("b"));
  EXPECT_EQ(images.of_tile(1).symbols.at("veltra_static_start"), 0x4c010u);
  const auto events = capture.find("linked preliminary tile support images");
  ASSERT_EQ(events.size(), 1u);
  // A single log event covers all three tiles, not one event per image.
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tiles")), 3u);

  const std::vector<std::vector<std::string>> missing{{"c"}};
  // Requesting a symbol that no object defines makes the link fail with the ELF layer's error.
  EXPECT_THROW(link_preliminary_images(objects, missing), ipu_elf::ElfError);
}

TEST(HostPhaseEntries, FollowThePhasesAcrossTheThreeLists) {
  StaticHostLayout layout;
  layout.weight_phases = {StaticHostPhase{{StaticHostTransfer{std::nullopt, 0x60000, 0x1000, 64, 7}}}};
  layout.input_phases = {StaticHostPhase{{StaticHostTransfer{std::nullopt, 0x60000, 0x1000, 64, 9}}}};
  layout.output_phases = {StaticHostPhase{{StaticHostTransfer{std::nullopt, 0x60000, 0x1000, 64, 7}}}};
  TileHostPlans plans;
  plans.program_addresses = {0x5a040, 0x5a000, 0x5a080};
  plans.run_references = {{1, 0x5a100}, {}, {1, 0x5a200}};
  // The weight and output phases target tile 7 and the input phase targets tile 9, so only the
  // input entry is inactive for tile 7.
  const static_codegen::HostPhaseEntries entries = host_phase_entries(7, layout, plans);
  ASSERT_EQ(entries.weights.size(), 1u);
  EXPECT_TRUE(entries.weights[0].active);
  // The first entry takes the first run reference; the second reference is empty, matching the
  // inactive input entry.
  EXPECT_EQ(entries.weights[0].run.address, 0x5a100u);
  ASSERT_EQ(entries.inputs.size(), 1u);
  EXPECT_FALSE(entries.inputs[0].active);
  // Entries take program addresses in order across weights, then inputs, then outputs: the input
  // entry gets index 1 (0x5a000) and the output entry gets index 2 (0x5a080).
  EXPECT_EQ(entries.inputs[0].program_address, 0x5a000u);
  EXPECT_EQ(entries.outputs[0].program_address, 0x5a080u);
}

}  // namespace
}  // namespace ipu_runtime

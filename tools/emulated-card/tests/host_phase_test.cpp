// A tile whose inputs and outputs move only through its host exchange
// programs: the host transfer planner lays out the tile's host plan (programs,
// packet words, run table), the code generator writes its control code, and
// the card runs both at the host's hand-overs. The device program's batches
// point nowhere useful, so the bytes can only come from the plan; changing a
// planned packet moves them elsewhere, and a broken program stops the card.
#include <gtest/gtest.h>

#include <cstring>

#include "emulated_card/card.hpp"
#include "emulated_card/device_execution.hpp"
#include "execution_fixture.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowStart;

namespace codegen = ipu_runtime::static_codegen;
namespace rt = ipu_runtime;

constexpr unsigned long kAttach = 0xC008ED0A;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr std::uint32_t kPlanRegion = 0x5A000;
constexpr std::uint32_t kData = 0x60000;    // above the packet window: the input is staged
constexpr std::uint32_t kAddend = 0x61000;
constexpr std::uint32_t kNowhere = 0x7F000;  // where the device program's batches point

enum class Change { None, InputPacketOffset, OutputPacketOffset, ProgramEntry };

struct HostPhaseRun : ::testing::TestWithParam<std::uint16_t> {
  // Runs logical tile `logical` (0: it also asks for host traffic, a
  // combined program; 1: a plain target program) through one invocation.
  void run(Change change) {
    const auto topology = ipu_exchange::Topology::c600();
    const std::uint16_t logical = GetParam();
    tile = topology.physical(logical);
    const std::vector<rt::StaticHostPhase> inputs{
        {{{kData, 0x50180, 4096, 8, tile, rt::HostTransferDirection::ToTile}}}};
    const std::vector<rt::StaticHostPhase> outputs{
        {{{std::nullopt, kData, 4096, 8, tile, rt::HostTransferDirection::ToHost}}}};
    const rt::HostPhaseSequence phases({}, inputs, outputs);
    const rt::TileHostPlans plans = rt::build_tile_host_plans(logical, topology, phases, kPlanRegion);
    auto regions = rt::zeroed_host_plan_regions(plans);
    rt::write_static_host_plans(tile, rt::host_plan_view(phases, plans), regions);

    const codegen::StaticSymbols symbols{
        {"veltra_static_worker_barrier", test::kBarrierEntry}, {"veltra_static_repeat_call", test::kRepeatEntry},
        {"veltra_static_host_run", test::kHostRunEntry},       {"veltra_static_complete", test::kCompleteEntry},
        {"veltra_add_f16", test::kAddEntry},
    };
    const ipu_compiler::LoweredTileProgram program{{test::add(kData, kAddend, 2)}, logical};
    const codegen::HostPhaseEntries entries{
        {},
        {{plans.run_references[0], plans.program_addresses[0], true}},
        {{plans.run_references[1], plans.program_addresses[1], true}}};
    codegen::TileEmissionInput input;
    input.program = &program;
    input.symbols = &symbols;
    input.host_phases = &entries;
    input.addressing = codegen::ContiguousCode{test::kProgram};
    test::TestTile image{tile, {}};
    image.generated = codegen::emit(input).code;
    test::install(card, image);
    TileMemory& memory = card.tile(tile).memory;
    for (const auto& region : regions) memory.write(region.base, region.bytes);
    test::write_halves(memory, kAddend, {10, 20, 30, 40});

    // The packet descriptor of each phase: after the request masks when the
    // data starts with them.
    auto descriptor = [&](std::size_t phase) {
      const rt::HostPacketCopy& copy = plans.packet_copies[phase];
      return copy.source + (copy.destination == 0x50000 ? 12 : 4);
    };
    auto shift = [&](std::uint32_t at) { memory.write_word(at, memory.read_word(at) + (8 << 4) / 4); };
    if (change == Change::InputPacketOffset) shift(descriptor(0));
    if (change == Change::OutputPacketOffset) shift(descriptor(1));
    if (change == Change::ProgramEntry) memory.write_word(plans.program_addresses[0] + 8, 0);

    DeviceProgram device;
    device.calls = {DeviceCall{"graph", 0, 1, {{{1, 0, 8, tile, kNowhere}}}, {{{1, 0, 8, tile, kNowhere}}}}};
    device.attached_page_ids = {0, 1};
    device.host_space = {{0, 4096}, {1, 4096}};
    device.completion = std::pair<std::uint16_t, std::uint32_t>{tile, test::kCompletionWord};
    device.layouts = {{tile, card.tile(tile).layout}};  // with its plan region: the tiles run the host phases
    run_loaded_tiles(device, {tile});
    card.set_device_program(std::move(device));

    const int fd = card.open_device("/dev/ipu0").value;
    void* window = card.map_register_window(fd, kWindowSize).value;
    ASSERT_EQ(card.ioctl(fd, kAttach, 0), 0);
    for (std::uint32_t id : {0u, 1u}) {
      struct {
        std::uint32_t id, size;
        std::uint64_t address;
      } record{id, 4096, reinterpret_cast<std::uint64_t>(id == 0 ? command : data)};
      ASSERT_EQ(card.ioctl(fd, kAttachBuffer, reinterpret_cast<std::uintptr_t>(&record)), 0);
    }
    TileMemory values;
    test::write_halves(values, kWindowStart, {1, 2, 3, 4, 5, 6, 7, 8});
    values.read(kWindowStart, std::span<std::uint8_t>(data, 16));
    card.start_application();
    card.write_register(window, 0x302C, 1);
    // The rendezvous, the four steps of the invocation and the completion.
    for (int hand_over = 0; hand_over < 1 + 4 + 1; ++hand_over) card.write_register(window, 0x3030, 1);
  }

  std::vector<float> page_halves(std::size_t offset) {
    TileMemory values;
    values.write(kWindowStart, std::span<const std::uint8_t>(data + offset, 8));
    return test::read_halves(values, kWindowStart, 4);
  }

  EmulatedCard card;
  std::uint16_t tile = 0;
  alignas(8) std::uint8_t command[4096] = {};
  alignas(8) std::uint8_t data[4096] = {};
};

TEST_P(HostPhaseRun, InputsAndOutputsMoveThroughThePlannedPackets) {
  run(Change::None);
  ASSERT_TRUE(card.protocol_errors().empty()) << card.protocol_errors().front();
  EXPECT_EQ(card.run_state(), RunState::Completed);
  EXPECT_EQ(page_halves(0), (std::vector<float>{11, 22, 33, 44}));
  EXPECT_EQ(card.tile(tile).memory.read_word(kNowhere), 0u);
  EXPECT_EQ(card.tile(tile).memory.read_word(test::kCompletionWord), 1u);
}

TEST_P(HostPhaseRun, APlannedPacketDecidesWhereTheBytesGo) {
  // The input packet reads the host two words further on.
  run(Change::InputPacketOffset);
  ASSERT_TRUE(card.protocol_errors().empty()) << card.protocol_errors().front();
  EXPECT_EQ(page_halves(0), (std::vector<float>{15, 26, 37, 48}));
}

TEST_P(HostPhaseRun, APlannedOutputPacketDecidesWhereTheResultLands) {
  run(Change::OutputPacketOffset);
  ASSERT_TRUE(card.protocol_errors().empty()) << card.protocol_errors().front();
  EXPECT_EQ(page_halves(0), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(page_halves(8), (std::vector<float>{11, 22, 33, 44}));
}

TEST_P(HostPhaseRun, AHostProgramTheCardDoesNotKnowStopsIt) {
  run(Change::ProgramEntry);
  ASSERT_EQ(card.protocol_errors().size(), 1u);
  EXPECT_NE(card.protocol_errors()[0].find("host operation with an unknown entry word"), std::string::npos)
      << card.protocol_errors()[0];
  EXPECT_NE(card.run_state(), RunState::Completed);
}

// Logical 0 (physical 0) also serves its own exchange request: a combined
// program behind the request masks; logical 1 (physical 2) a target program.
INSTANTIATE_TEST_SUITE_P(Tiles, HostPhaseRun, ::testing::Values(0, 1));

}  // namespace
}  // namespace emulated_card

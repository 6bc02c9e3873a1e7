// A small lowered schedule carried through exchange plan layout and
// executable placement around its tensors and initial data, then linked
// into its support segments and patched as the application assembly does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "graph_fixture.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/packager/exchange_plan.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/generated_code_segments.hpp"
#include "stand_in_sdk/entry_marker.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using namespace packager_test;

// Four tiles; tensor 5 goes from tile 0 to tile 1 twice, each time followed
// by a kernel on tile 1; tile 1 also holds a weight and initial data.
ExecutableGraph small_graph() {
  GraphBuilder b{4};
  b.home(5, 0, 0x60000, 0x40);
  // The tile 1 copies of tensors 5 and 7 live from 1 to the open end.
  b.home(5, 1, 0x51000, 0x40, 1, kOpen);
  b.home(6, 1, 0x64000, 0x100);
  b.home(7, 1, 0x68000, 0x40, 1, kOpen);
  // Each transfer carries 0x40 bytes of tensor 5 from tile 0 to its tile 1 copy at 0x51000.
  b.exchange({transfer(5, 0, 1, 0x40, 0x51000)});
  b.compute({command("combine_f16", 1, {5, 6}, 7)});
  b.exchange({transfer(5, 0, 1, 0x40, 0x51000)});
  b.compute({command("combine_f16", 1, {5, 6}, 7)});
  // Four words at 0x6c000 on tile 1; they become the third segment checked at the end.
  b.initial_buffer(1, 0x6c000, 4);
  return std::move(b.graph);
}

// Collects the byte ranges of a tile's allocations and initial buffers (4 bytes per word),
// unsorted and unmerged; these are the data that placed code must avoid.
AddressRanges occupied_on(const ExecutableGraph& graph, std::uint16_t tile) {
  AddressRanges ranges;
  for (const auto& record : graph.schedule.allocations.records()) {
    if (record.tile == tile) ranges.push_back({record.address, record.address + record.bytes});
  }
  for (const InitialBuffer& buffer : graph.initial_buffers) {
    if (buffer.tile == tile) {
      ranges.push_back(
          {buffer.address, buffer.address + static_cast<std::uint32_t>(4 * buffer.words.size())});
    }
  }
  return ranges;
}

TEST(ExecutableLayout, SmallScheduleGetsPlansAndCodeAroundItsData) {
  const ExecutableGraph graph = small_graph();
  const auto programs = ipu_compiler::lower_tile_programs_for_codegen(graph.schedule, c600());
  std::vector<TileExchangePlans> plans;
  // compact is true, so compact runs may appear and require the extra retained symbol below.
  for (const auto& program : programs) plans.push_back(plan_tile_exchange(program, {}, nullptr, true, false));
  // Every tile runs both exchange epochs.
  for (const TileExchangePlans& tile : plans) EXPECT_EQ(tile.plan_addresses.size(), 2u);
  const TileExchangePlans& receiver = plans.at(1);
  EXPECT_GT(receiver.plan_end, ipu_exchange::tile_memory::kPlanAreaStart);
  EXPECT_THAT(receiver.kernel_symbols, ::testing::ElementsAre("veltra_combine_f16"));
  // Every stored plan starts 8-byte aligned and ends within the plan area.
  for (const StoredExchangePlan& stored : receiver.plans) {
    EXPECT_EQ(stored.address % 8, 0u);
    EXPECT_LE(stored.address + 4 * stored.words.size(), receiver.plan_end);
  }

  std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
  // unused_f16 is linked in but never retained, so the final image must drop it.
  for (auto& kernel : stand_in_sdk::kernel_objects(std::vector<std::string>{"combine_f16", "unused_f16"}))
    objects.push_back(std::move(kernel));
  std::vector<std::string> retained{"veltra_static_complete", "veltra_static_host_run",
                                    "veltra_static_repeat_call", "veltra_static_worker_barrier"};
  retained.insert(retained.end(), receiver.kernel_symbols.begin(), receiver.kernel_symbols.end());
  if (!receiver.compact_runs.empty()) retained.push_back("veltra_static_exchange_compute_run");

  const AddressRanges data = occupied_on(graph, 1);
  // The code windows on tile 1 are derived from the data ranges and from plan_end.
  const AddressRanges windows = executable_regions_for_tile(data, receiver.plan_end, {});
  // Two generated pieces of 0x600 and 0x48 bytes, matching the program objects built below.
  const std::vector<std::uint32_t> sizes{0x600, 0x48};
  const ExecutablePlacement placement =
      place_generated_with_segmented_support(1, sizes, objects, retained, windows);

  AddressRanges code = placement.generated;
  code.insert(code.end(), placement.support_segments.begin(), placement.support_segments.end());
  for (const AddressRange& range : code) {
    // No code range overlaps the used plan area.
    EXPECT_FALSE(range.overlaps({ipu_exchange::tile_memory::kPlanAreaStart, receiver.plan_end}));
    for (const AddressRange& tensor : data) {
      // Code never shares a 16 KiB element with data.
      EXPECT_FALSE(range.overlaps({tensor.start & ~0x3fffu, (tensor.end + 0x3fff) & ~0x3fffu}));
    }
  }

  // The final link lands exactly in the support segments; the entry keeps
  // its marker when a constant is patched in.
  ipu_elf::LinkOptions options{
      .entry = "veltra_static_start", .retained = retained, .relocation_base = 0x4c000};
  // The linker may place support code only in the segments chosen by placement.
  for (const AddressRange& segment : placement.support_segments)
    options.regions.emplace_back(segment.start, segment.end);
  ipu_elf::LinkedImage image = ipu_elf::link(std::span<const std::vector<std::uint8_t>>(objects), options);
  // Maps a tile address to its byte offset in the image through the run that contains it; an
  // address in no run fails the test and yields 0.
  const auto offset_of = [&](std::uint32_t address) -> std::size_t {
    for (const ipu_elf::ImageRun& run : image.runs) {
      if (address >= run.address && address < run.address + run.size)
        return run.offset + (address - run.address);
    }
    ADD_FAILURE() << "address outside the image";
    return 0;
  };
  const static_codegen::GeneratedProgram program{std::vector<std::uint8_t>(0x648),
                                                 {{0, 0x600}, {0x600, 0x648}}};
  // The generated entry address is written into the immediate of the instruction at
  // veltra_static_program_address.
  patch_setzi_immediate(image.bytes, offset_of(image.symbols.at("veltra_static_program_address")),
                        generated_code_entry(program, placement));
  // The entry still reads as its marker after the patch.
  EXPECT_EQ(stand_in_sdk::read_entry_marker(std::span(image.bytes).subspan(offset_of(image.entry))),
            "veltra_static_start");
  EXPECT_FALSE(image.symbols.contains("veltra_unused_f16"));

  ipu_package::Application application;
  std::vector<ipu_package::Segment> segments =
      generated_code_segments(program.objects, placement.generated, 0);
  // Tile 1's initial buffer adds one segment after the two generated ones.
  append_initial_segments(application, segments, graph.initial_buffers, 1);
  ASSERT_EQ(segments.size(), 3u);
  // The first segment starts where the first generated piece was placed.
  EXPECT_EQ(segments[0].address, placement.generated[0].start);
  EXPECT_EQ(segments[2].address, 0x6c000u);
}

}  // namespace
}  // namespace ipu_runtime

// A graph planned end to end: its static host layout agrees with the
// application's batch rules, every tile's plan bytes land exactly in the
// ranges its plans laid out, and the application made from them validates.
#include <gtest/gtest.h>

#include <set>

#include "host_plan_fixture.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"
#include "ipu_runtime/host_plan/static_host_layout.hpp"

namespace ipu_runtime {
namespace {

using test::binding;
using test::c600;
using test::slice;

// Tile plans start 0x24 above this address, and the single region used later begins here.
constexpr std::uint32_t kRegionStart = 0xA0000;

std::uint16_t physical(std::uint16_t logical) { return c600().physical(logical); }

// Weights (staged) on logical tiles 0-5, inputs landing in the window on
// tiles 0-2 and 6, outputs on tiles 3 and 7: physical tiles 0 and 1 carry
// request duties for the others.
ExecutableGraph planned_graph() {
  // Each weight is 4096 * (t % 3 + 1) + 64 bytes, which is 2, 3 or 4 chunks, at 0xC0000, so the
  // layout stages it.
  ExecutableGraph graph;
  for (std::uint16_t t = 0; t < 6; ++t) {
    graph.weights.push_back(
        binding(fmt::format("w{}", t), {slice(0, 4096 * (t % 3 + 1) + 64, physical(t), 0xC0000)}));
  }
  graph.weights.push_back(
      binding("bias", {slice(0, 256, physical(1), 0xD0000), slice(256, 256, physical(4), 0xD0000)}));
  // Input x lies back to back in the file, at offsets 0, 1024, 2048 and 8048. Its 6000-byte slice
  // on logical tile 2 takes two chunks.
  graph.inputs.push_back(
      binding("x", {slice(0, 1024, physical(0), 0x50800), slice(1024, 1024, physical(1), 0x50800),
                    slice(2048, 6000, physical(2), 0x50800), slice(8048, 96, physical(6), 0x53000)}));
  // The 5000-byte slice on logical tile 3 takes two chunks, so outputs form two batches.
  graph.outputs.push_back(
      binding("y", {slice(0, 5000, physical(3), 0xB0000), slice(5000, 256, physical(7), 0xB0000)}));
  return graph;
}

// The words at `address` in the regions.
std::vector<std::uint32_t> read_words(const std::vector<StaticDataRegion>& regions, std::uint32_t address,
                                      std::size_t count) {
  for (const StaticDataRegion& r : regions) {
    // Takes the first region that holds all `count` words, not one that holds only part of them.
    if (r.base <= address && address + 4 * count <= r.base + r.bytes.size()) {
      std::vector<std::uint32_t> words(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* b = r.bytes.data() + (address - r.base) + 4 * i;
        // Assembles each word low byte first. The top byte is widened before its shift of 24.
        words[i] = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
      }
      return words;
    }
  }
  // Returning an empty vector also makes the caller's comparison fail.
  ADD_FAILURE() << "no region holds 0x" << std::hex << address;
  return {};
}

TEST(PlannedLayout, CallsAgreeWithTheApplicationsBatchRules) {
  const ExecutableGraph graph = planned_graph();
  // Checks both a single invocation and a repeated one.
  for (const std::uint32_t invocations : {1u, 3u}) {
    const StaticHostLayout layout = build_static_host_layout(graph, invocations);
    const auto& calls = layout.host_exchange.calls;
    ASSERT_EQ(calls.size(), 2u);
    for (const ipu_package::HostCall& call : calls) {
      EXPECT_NO_THROW(ipu_package::validate_host_batch_ends(call.name, "input", call.input_batch_ends,
                                                            call.input_transfers.size()));
      EXPECT_NO_THROW(ipu_package::validate_host_batch_ends(call.name, "output", call.output_batch_ends,
                                                            call.output_transfers.size()));
    }
    EXPECT_EQ(calls[0].input_batch_ends.size(), layout.weight_phases.size());
    // The initialize call has two phases per weight batch.
    EXPECT_EQ(calls[0].phases, 2 * layout.weight_phases.size());
    EXPECT_EQ(calls[1].input_batch_ends.size(), layout.input_phases.size());
    EXPECT_EQ(calls[1].output_batch_ends.size(), layout.output_phases.size());
    const std::size_t batches = layout.input_phases.size() + layout.output_phases.size();
    // Here 2 input and 2 output batches give 7 phases for one invocation and 8 for three.
    EXPECT_EQ(calls[1].phases, invocations == 1 ? 2 * batches - 1 : 2 * batches);
  }
}

TEST(PlannedLayout, PlanBytesFillExactlyTheRangesOfTheirPlans) {
  const ExecutableGraph graph = planned_graph();
  const StaticHostLayout layout = build_static_host_layout(graph, 2);
  const HostPhaseSequence phases(layout);
  // Logical tiles 0-7 take part; logical 1000 has no host phase at all.
  const std::vector<std::uint16_t> table = {0, 1, 2, 3, 4, 5, 6, 7, 1000};
  // One plan start per logical id up to 1000, all the same, since each tile's plan lives in its
  // own memory.
  const std::vector<std::uint32_t> starts(1001, kRegionStart + 0x24);
  const auto all = build_all_tile_host_plans(c600(), phases, starts);

  ipu_package::Application app;
  app.weights = graph.weights;
  app.inputs = graph.inputs;
  app.outputs = graph.outputs;
  app.host_exchange = layout.host_exchange;
  for (const std::uint16_t logical : table) {
    SCOPED_TRACE(logical);
    const std::uint16_t tile = physical(logical);
    const TileHostPlans& plans = all[logical];
    std::vector<StaticDataRegion> regions = zeroed_host_plan_regions(plans);
    write_static_host_plans(tile, host_plan_view(phases, plans), regions);

    // Every object written, found from the phases alone.
    std::set<std::pair<std::uint32_t, std::uint32_t>> objects;
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const HostPhaseInstructions instructions = host_phase_instructions(tile, phases[i]);
      const std::uint32_t program = plans.program_addresses[i];
      EXPECT_EQ(read_words(regions, program, instructions.program.size()), instructions.program);
      objects.emplace(program, program + 4 * instructions.program.size());
      if (!instructions.data) continue;
      const HostPacketCopy& copy = plans.packet_copies[i];
      EXPECT_EQ(read_words(regions, copy.source, copy.words), *instructions.data);
      objects.emplace(copy.source, copy.source + 4 * copy.words);
      // A phase without a run reference continues the table of an earlier phase, so only phases
      // that own a reference are checked.
      if (plans.run_references[i].present == 0) continue;
      // The run extends over the following phases that have a packet copy but no reference of
      // their own. All of them share the table starting at phase i.
      std::size_t end = i + 1;
      while (end < phases.size() && plans.packet_copies[end].present != 0 &&
             plans.run_references[end].present == 0) {
        ++end;
      }
      const auto words = host_run_descriptor_words(tile, phases.slice(i, end - i),
                                                   std::span(plans.packet_copies).subspan(i, end - i));
      const std::uint32_t address = plans.run_references[i].address;
      EXPECT_EQ(read_words(regions, address, words.size()), words);
      objects.emplace(address, address + 4 * words.size());
    }
    // The ranges are exactly the distinct objects and the idle program's
    // range, which is laid out even when no phase uses it.
    objects.emplace(plans.idle_program_address, plans.idle_program_address + 12);
    std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto* list : {&plans.program_ranges, &plans.data_ranges}) {
      for (const HostPlanRange& r : *list) {
        EXPECT_TRUE(ranges.emplace(r.start, r.end).second) << "range laid out twice";
        EXPECT_GE(r.start, kRegionStart + 0x24);
        EXPECT_LE(r.end, plans.plan_end);
      }
    }
    // Equal sets mean every laid-out range was written, and nothing was written outside them.
    EXPECT_EQ(objects, ranges);

    // One region over the whole plan holds the same bytes.
    std::vector<StaticDataRegion> whole = {
        {kRegionStart, std::vector<std::uint8_t>(plans.plan_end - kRegionStart)}};
    write_static_host_plans(tile, host_plan_view(phases, plans), whole);
    for (const StaticDataRegion& r : regions) {
      EXPECT_TRUE(
          std::equal(r.bytes.begin(), r.bytes.end(), whole[0].bytes.begin() + (r.base - kRegionStart)));
    }

    ipu_package::TileImage image{.physical_tile = tile};
    for (StaticDataRegion& r : regions) {
      // The size is read before the bytes are moved into the application.
      const auto size = static_cast<std::uint32_t>(r.bytes.size());
      const std::uint64_t blob = app.add_blob(std::move(r.bytes));
      image.segments.push_back(ipu_package::Segment{blob, 0, r.base, size, size, 7});
    }
    app.tiles.push_back(std::move(image));
  }

  // The tile without host phases sits every phase out: idle program only.
  const TileHostPlans& quiet = all[1000];
  for (std::size_t i = 0; i < phases.size(); ++i)
    ASSERT_FALSE(host_phase_is_active(physical(1000), phases[i]));
  EXPECT_EQ(quiet.program_ranges, (std::vector<HostPlanRange>{{kRegionStart + 0x40, kRegionStart + 0x4C}}));
  EXPECT_EQ(quiet.plan_end, kRegionStart + 0x4C);

  // Validates the application with every tile's segments added, using the same bindings and host
  // exchange as the layout.
  EXPECT_NO_THROW(app.validate());
}

}  // namespace
}  // namespace ipu_runtime

// Profiled packaging over small C600 graphs with the stand-in device
// objects: the sample buffers, the "runtime-profile" binding and the layout
// at each granularity, the entry points' checks and errors, and sample
// addresses that follow their buffer when a relayout moves it.
#include "ipu_runtime/packager/profiled_packaging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"
#include "packager/profiled_graph.hpp"
#include "small_graph_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::binding;
using packager_test::command;
using packager_test::device_objects;
using packager_test::GraphBuilder;
using packager_test::physical_of;
using packager_test::slice;
using ::testing::ThrowsMessage;

// Every graph below spans this many tiles, so each profile layout, code list and sample binding
// built from it has one entry per tile.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// GeLUs on tiles 0 and 1 over resident tensors (identifiers up to 41), and
// two outputs whose extents are 0x1000 and 0x400 bytes.
ExecutableGraph profiled_graph() {
  // Tensors 1 and 2 sit on tile 0 and tensors 40 and 41 on tile 1, each 0x100 bytes, so 41 is the
  // largest identifier in the store.
  GraphBuilder builder(kTiles);
  builder.home(1, 0, 0x90000, 0x100);
  builder.home(2, 0, 0x90100, 0x100);
  builder.home(40, 1, 0x90000, 0x100);
  builder.home(41, 1, 0x90100, 0x100);
  builder.compute({command("gelu", 0, {1}, 2), command("gelu", 1, {40}, 41)});
  // Each slice is read as tile, tile address, host offset and length; the extent of a binding is
  // its largest host offset plus length, so "first" reaches 0x80 + 0xf80 = 0x1000 and "second"
  // 0x100 + 0x300 = 0x400.
  builder.graph.outputs = {binding("first", {slice(0, 0x90100, 0x80, 0xf80), slice(0, 0x90100, 0x80, 0x100)}),
                           binding("second", {slice(1, 0x90100, 0x100, 0x300)})};
  return std::move(builder.graph);
}

// Linear search by name; the first match wins and nullptr means the binding is absent.
const ipu_package::Binding* binding_named(const std::vector<ipu_package::Binding>& bindings,
                                          std::string_view name) {
  for (const ipu_package::Binding& b : bindings)
    if (b.name == name) return &b;
  return nullptr;
}

// At Graph granularity each tile gets exactly one start sample and one end sample of four bytes
// each, in one shared u32 output.
TEST(ProfiledGraph, GraphGranularityGivesEveryTileOneStartAndEndPair) {
  const ExecutableGraph graph = profiled_graph();
  ipu_common::log::ScopedCapture capture;
  const ProfiledGraph profiled = prepare_profiled_graph(graph, {.granularity = ProfileGranularity::Graph});
  // The preparation logs one summary event with the tile count and the time spent lowering and
  // laying out.
  const auto events = capture.find("prepared all-tile profile layout");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tiles")), kTiles);
  EXPECT_NE(events[0].field("tile_lowering_ms"), nullptr);
  EXPECT_NE(events[0].field("profile_layout_ms"), nullptr);

  // Graph granularity without the boundary flag needs no profiling lowering, because only the two
  // edge samples are taken.
  EXPECT_FALSE(profiled.profiling_lowering);
  // The sample buffer starts after the extents of the existing outputs: 0x1000 + 0x400 = 0x1400.
  EXPECT_EQ(profiled.layout.output_offset, 0x1400u);
  ASSERT_EQ(profiled.layout.tiles.size(), kTiles);
  ASSERT_EQ(profiled.codes.size(), kTiles);
  const ipu_package::Binding* samples = binding_named(profiled.graph.outputs, "runtime-profile");
  ASSERT_NE(samples, nullptr);
  // The profile binding is appended after the caller's outputs, so it is the last one.
  EXPECT_EQ(profiled.graph.outputs.back().name, "runtime-profile");
  EXPECT_EQ(samples->element_type, "u32");
  // Two u32 words per tile, the start and the end sample.
  EXPECT_EQ(samples->shape, std::vector<std::uint32_t>{2 * kTiles});
  ASSERT_EQ(samples->slices.size(), kTiles);

  // Profile tensors follow the largest identifier of the store, in tile order.
  const std::size_t first_record = graph.schedule.allocations.size();
  for (std::uint16_t tile : {0, 1, 1471}) {
    SCOPED_TRACE(tile);
    const ProfileTileLayout& layout = profiled.layout.tiles[tile];
    EXPECT_FALSE(layout.boundary);
    // Host offsets are packed at 8 bytes per tile in tile order, so tile 1471 starts at 1471 * 8 =
    // 0x2df8.
    EXPECT_EQ(layout.offset, tile * 8u);
    EXPECT_EQ(layout.tile, physical_of(tile));
    ASSERT_EQ(layout.steps.size(), 1u);
    const ipu_compiler::AllocationRecord& record = profiled.graph.schedule.allocations[first_record + tile];
    // Identifiers continue from 41, the largest in the store, so tile 0 gets 42 and tile 1471 gets
    // 1513.
    EXPECT_EQ(record.tensor, ipu_compiler::TensorId{42u + tile});
    EXPECT_EQ(record.tile, tile);
    EXPECT_TRUE(record.kind.is_home());
    EXPECT_EQ(record.bytes, 8u);
    EXPECT_EQ(record.live_from, 0u);
    // The storage is home for the whole run, live from step 0 with an open end, so later
    // allocations never reuse it.
    EXPECT_EQ(record.live_until, ipu_compiler::kOpenEnd);
    // The 8 bytes are aligned to 8 and lie inside the sample window 0x60000 up to 0xe7bb0.
    EXPECT_EQ(record.address % 8, 0u);
    EXPECT_GE(record.address, 0x60000u);
    EXPECT_LE(record.address + 8, 0xe7bb0u);
    // The host slice ties the host offset and length to the tile's physical number and the
    // allocated tile address, which is where the device writes the samples.
    EXPECT_EQ(samples->slices[tile], (ipu_package::HostSlice{tile * 8u, 8, physical_of(tile), record.address}));
    const static_codegen::ProfileCode& code = profiled.codes[tile];
    EXPECT_EQ(code.storage_tensor, record.tensor);
    EXPECT_EQ(code.start_sample, record.address);
    // The end sample is the second word of the same 8-byte storage.
    EXPECT_EQ(code.end_sample, record.address + 4);
    // There is one before marker and one after marker per lowered step of that tile's program.
    EXPECT_EQ(code.before.size(), profiled.programs[tile].steps.size());
    EXPECT_EQ(code.after.size(), profiled.programs[tile].steps.size());
  }
  // The caller's graph is left as it was.
  EXPECT_EQ(binding_named(graph.outputs, "runtime-profile"), nullptr);
  EXPECT_EQ(graph.schedule.allocations.size(), 4u);
}

// Phase and Step granularities sample every boundary between steps instead of a single start and
// end pair.
TEST(ProfiledGraph, FinerGranularitiesSampleEveryStepBoundary) {
  for (const ProfileGranularity granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(std::string(granularity.name()));
    const ProfiledGraph profiled = prepare_profiled_graph(profiled_graph(), {.granularity = granularity});
    // Boundary sampling needs the profiling lowering.
    EXPECT_TRUE(profiled.profiling_lowering);
    const ipu_package::Binding& samples = profiled.graph.outputs.back();
    std::uint64_t offset = 0;
    for (std::size_t tile = 0; tile < kTiles; ++tile) {
      const ProfileTileLayout& layout = profiled.layout.tiles[tile];
      ASSERT_TRUE(layout.boundary);
      // Tile blocks follow one another with no gaps, so each offset is the sum of the earlier
      // blocks.
      ASSERT_EQ(layout.offset, offset);
      // A program of n steps has n + 1 boundaries and takes one 4-byte sample at each; for
      // example, 3 steps need 16 bytes.
      const std::uint64_t bytes = 4 * (layout.steps.size() + 1);
      ASSERT_EQ(samples.slices[tile].length, bytes);
      ASSERT_EQ(samples.slices[tile].host_offset, offset);
      // In boundary mode the samples run on from the start address, so no separate end sample is
      // set.
      ASSERT_FALSE(profiled.codes[tile].end_sample.has_value());
      offset += bytes;
    }
    // The shape counts u32 words, so it is the total byte count divided by 4.
    EXPECT_EQ(samples.shape, std::vector<std::uint32_t>{static_cast<std::uint32_t>(offset / 4)});
    // The tiles running a kernel measure more than the idle ones.
    EXPECT_GT(profiled.layout.tiles[0].steps.size(), 0u);
  }
  // A flagged Graph granularity samples boundaries too.
  const ProfiledGraph flagged = prepare_profiled_graph(
      profiled_graph(), {.granularity = ProfileGranularity::Graph, .boundary_samples_only = true});
  EXPECT_TRUE(flagged.profiling_lowering);
  EXPECT_TRUE(flagged.layout.tiles[0].boundary);
  // With one step per tile at Graph granularity, the two boundaries take 4 * (1 + 1) = 8 bytes.
  EXPECT_EQ(flagged.graph.outputs.back().slices[0].length, 8u);
  EXPECT_FALSE(flagged.codes[0].end_sample.has_value());
}

TEST(ProfiledGraph, Errors) {
  // Turns a thrown error into "kind: message", or "no error", so each case can match the message
  // suffix.
  const auto text = [](ExecutableGraph graph, ProfileOptions options) -> std::string {
    try {
      prepare_profiled_graph(graph, options);
    } catch (const ipu_common::Error& error) {
      return std::string(error.kind_name()) + ": " + error.what();
    }
    return "no error";
  };
  const ProfileOptions graph_granularity{.granularity = ProfileGranularity::Graph};
  {
    ExecutableGraph graph = profiled_graph();
    // A host offset of 2^64 - 1 plus a length of 1 cannot be summed in 64 bits, so the extent of
    // "second" overflows.
    graph.outputs[1].slices.push_back({std::numeric_limits<std::uint64_t>::max(), 1, physical_of(1), 0x90100});
    EXPECT_THAT(text(graph, graph_granularity), ::testing::EndsWith(": host binding size overflow"));
  }
  {
    ExecutableGraph graph = profiled_graph();
    // Each binding alone reaches 2^63 with zero length, but adding the two extents to find the
    // profile offset gives 2^64.
    const std::uint64_t half = std::uint64_t{1} << 63;
    graph.outputs = {binding("a", {{half, 0, physical_of(0), 0x90100}}),
                     binding("b", {{half, 0, physical_of(0), 0x90100}})};
    EXPECT_THAT(text(graph, graph_granularity), ::testing::EndsWith(": profile output offset overflow"));
  }
  {
    GraphBuilder builder(kTiles);
    // The profile tensors take identifiers after the largest one, and there is none after 2^64 -
    // 1.
    builder.home(std::numeric_limits<std::uint64_t>::max(), 0, 0x90000, 0x100);
    builder.compute({});
    EXPECT_THAT(text(std::move(builder.graph), graph_granularity),
                ::testing::EndsWith(": profile tensor id overflow"));
  }
  // prepare_profiled_graph is given no regions, so Region granularity cannot be laid out.
  EXPECT_THAT(text(profiled_graph(), {.granularity = ProfileGranularity::Region}),
              ::testing::EndsWith(": region profile granularity requires semantic regions"));
  {
    // Tile 5 has no 8-byte gap left in the sample window.
    ExecutableGraph graph = profiled_graph();
    GraphBuilder builder(kTiles);
    builder.graph = std::move(graph);
    // Tensor 50 fills tile 5 from 0x60000 to 0xe7bb0, the whole sample window, leaving no room for
    // the 8-byte storage.
    builder.home(50, 5, 0x60000, 0xe7bb0 - 0x60000);
    const std::string error = text(std::move(builder.graph), graph_granularity);
    EXPECT_THAT(error, ::testing::HasSubstr("8-byte"));
    // The failure is reported under an error kind of its own, not as a plain message.
    EXPECT_THAT(error, ::testing::Not(::testing::StartsWith("Message")));
  }
}

// A zero invocation count is rejected by both entry points before any preparation starts.
TEST(ProfiledEntryPoints, ZeroInvocationsFailBeforeAnythingElse) {
  ipu_common::log::ScopedCapture capture;
  const auto objects = device_objects();
  const ExecutableGraph graph = profiled_graph();
  EXPECT_THAT(
      [&] {
        package_graph_repeated_with_templates_profiled_with(graph, objects, {}, ProfileGranularity::Graph, 0);
      },
      ThrowsMessage<RuntimeError>("profiled graph invocation count must be nonzero"));
  const std::vector<SemanticProfileRegion> regions{{"all", 0, 1}};
  EXPECT_THAT(
      [&] {
        package_graph_repeated_with_templates_profiled_with_regions(graph, objects, {}, regions,
                                                                    ProfileGranularity::Region, 0);
      },
      ThrowsMessage<RuntimeError>("profiled graph invocation count must be nonzero"));
  // No events were logged, which shows the check comes before the profiling layout.
  EXPECT_TRUE(capture.events().empty());
}

// Whether the tile image holds `setzi $2, value` (the operand of a cycle sample).
bool image_sets_r2(const ipu_package::Application& application, std::uint16_t logical, std::uint32_t value) {
  const std::vector<std::uint8_t> flat = application.tile_image(physical_of(logical));
  // Only the first encoded word is compared; a match on it is taken as the instruction being
  // present.
  const std::uint32_t word = static_codegen::setzi_words(2, value).at(0);
  for (std::size_t offset = 0; offset + 4 <= flat.size(); offset += 4) {
    std::uint32_t candidate = 0;
    // memcpy reads the word in host byte order and avoids an unaligned or type-punned load.
    std::memcpy(&candidate, flat.data() + offset, 4);
    if (candidate == word) return true;
  }
  return false;
}

// For each granularity the package must validate and place the sample binding just before the
// runtime completion binding.
TEST(ProfiledEntryPoints, PackagesTheSampleBuffersAsTheLastOutputBeforeCompletion) {
  const auto objects = device_objects();
  const ExecutableGraph graph = profiled_graph();
  for (const ProfileGranularity granularity : {ProfileGranularity::Graph, ProfileGranularity::Step}) {
    SCOPED_TRACE(std::string(granularity.name()));
    const auto [application, layout] =
        package_graph_repeated_with_templates_profiled_with(graph, objects, {}, granularity, 2);
    EXPECT_NO_THROW(application.validate());
    std::vector<std::string> names;
    for (const ipu_package::Binding& output : application.outputs) names.push_back(output.name);
    // "runtime-completion" is added after the profile binding, so the samples are not the last
    // output of the application.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "runtime-profile", "runtime-completion"}));
    EXPECT_EQ(layout.output_offset, 0x1400u);
    const ipu_package::Binding& samples = application.outputs[2];
    ASSERT_EQ(samples.slices.size(), layout.tiles.size());
    for (std::uint16_t tile : {0, 1}) {
      EXPECT_EQ(samples.slices[tile].host_offset, layout.tiles[tile].offset);
      // The tile code loads each sample address into $2 before taking a cycle sample, so the
      // address appears as a setzi operand in the image.
      EXPECT_TRUE(image_sets_r2(application, tile, samples.slices[tile].tile_address));
      if (granularity == ProfileGranularity::Graph)
        EXPECT_TRUE(image_sets_r2(application, tile, samples.slices[tile].tile_address + 4));
    }
  }
  // Packaging profiles a copy, so the caller's graph never gains the profile binding.
  EXPECT_EQ(binding_named(graph.outputs, "runtime-profile"), nullptr);
  const std::vector<SemanticProfileRegion> regions{{"all", 0, 1}};
  const auto [application, layout] = package_graph_repeated_with_templates_profiled_with_regions(
      graph, objects, {}, regions, ProfileGranularity::Region, 1);
  ASSERT_EQ(layout.tiles[0].steps.size(), 1u);
  EXPECT_EQ(layout.tiles[0].steps[0].name, "all");
}

// GeLU on tile 0 whose code windows are crowded by a movable transient (as
// in the packaging attempt tests): the first attempt moves it (relayout B).
ExecutableGraph crowded_graph() {
  // Tensors 3 and 4 take the extra lifetime arguments 0 and 1, which make them transient rather
  // than home for the whole run; tensor 4 covers 0x58000 to 0x80000.
  GraphBuilder builder(kTiles);
  builder.home(1, 0, 0x90000, 0x100);
  builder.home(2, 0, 0x90100, 0x100);
  builder.home(3, 0, 0x4c100, 0x3f00, 0, 1);
  builder.home(4, 0, 0x58000, 0x28000, 0, 1);
  builder.compute({command("gelu", 0, {1}, 2)});
  return std::move(builder.graph);
}

// One sampling plan per tile program, with markers clear; tile 0 samples
// into the storage of `tensor`, said to lie at `base`.
std::vector<static_codegen::ProfileCode> codes_sampling_into(const ExecutableGraph& graph, std::uint64_t tensor,
                                                             std::uint32_t base) {
  // Lowering gives one program per tile, and each plan gets one zeroed marker byte per step for
  // before and after.
  const auto programs = ipu_compiler::lower_tile_programs_for_codegen(graph.schedule, packager_test::c600());
  std::vector<static_codegen::ProfileCode> codes;
  for (const ipu_compiler::LoweredTileProgram& program : programs) {
    const std::size_t steps = program.steps.size();
    codes.push_back({std::vector<std::uint8_t>(steps), std::vector<std::uint8_t>(steps), std::nullopt, 0x60000});
  }
  // Tile 0 samples at base and base + 4, that is, inside the storage of `tensor`.
  codes[0].start_sample = base;
  codes[0].end_sample = base + 4;
  codes[0].storage_tensor = ipu_compiler::TensorId{tensor};
  return codes;
}

TEST(ProfiledRelayouts, SampleAddressesFollowTheirStorageWhenARelayoutMovesIt) {
  const auto objects = device_objects();
  ipu_common::log::ScopedCapture capture;
  const ExecutableGraph graph = crowded_graph();
  // The samples point into tensor 4 at its planned address 0x58000, which the code placement
  // forces to move.
  const auto codes = codes_sampling_into(graph, 4, 0x58000);
  const PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(crowded_graph(), objects, codes, std::nullopt, false, {}, 1);
  // Exactly one relayout moved the tensors.
  ASSERT_EQ(capture.find("relocated graph tensors for measured executable images").size(), 1u);
  std::uint32_t moved = 0;
  // Reads the final address of tensor 4 after packaging.
  for (const ipu_compiler::AllocationRecord& record : packaged.graph.schedule.allocations)
    if (record.tensor == ipu_compiler::TensorId{4}) moved = record.address;
  ASSERT_NE(moved, 0x58000u);
  // Both sample operands in tile 0's image are shifted with the tensor, so they land at the new
  // address and the address 4 bytes above it.
  EXPECT_TRUE(image_sets_r2(packaged.application, 0, moved));
  EXPECT_TRUE(image_sets_r2(packaged.application, 0, moved + 4));
}

TEST(ProfiledRelayouts, StorageAndTileCountErrors) {
  const auto objects = device_objects();
  const ExecutableGraph graph = crowded_graph();
  const auto package = [&](std::vector<static_codegen::ProfileCode> codes) {
    package_graph_impl_owned_with_final_graph(crowded_graph(), objects, codes, std::nullopt, false, {}, 1);
  };
  // Tensor 99 has no allocation, so its sample addresses cannot be rebased.
  EXPECT_THAT([&] { package(codes_sampling_into(graph, 99, 0x60000)); },
              ThrowsMessage<RuntimeError>("profile storage tensor 99 is not allocated on tile 0"));
  std::vector<static_codegen::ProfileCode> one_more = codes_sampling_into(graph, 4, 0x58000);
  // Copying the last plan gives one more plan than there are tile programs.
  one_more.push_back(one_more.back());
  EXPECT_THAT([&] { package(one_more); },
              ThrowsMessage<RuntimeError>("profile layout tile count differs from schedule"));
  std::vector<static_codegen::ProfileCode> one_less = codes_sampling_into(graph, 4, 0x58000);
  // Dropping the last plan leaves a tile program without one.
  one_less.pop_back();
  EXPECT_THAT([&] { package(one_less); }, ThrowsMessage<RuntimeError>("profile code omits a tile program"));
  // An end sample whose rebased address passes 32 bits.
  std::vector<static_codegen::ProfileCode> far = codes_sampling_into(graph, 4, 0x58000);
  far[0].start_sample = 0;
  far[0].end_sample = 0xfffffff0;
  EXPECT_THAT([&] { package(far); }, ThrowsMessage<RuntimeError>("relocated profile counter address overflow"));
}

}  // namespace
}  // namespace ipu_runtime

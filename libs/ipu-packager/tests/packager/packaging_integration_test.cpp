// The packager as a whole over small C600 graphs with the stand-in device
// objects: one run through the code placement and static runtime relayouts,
// templates on and off, the memory profile of the final graph, and the
// attempt bound stopping a run that does not settle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_elf/parsed_object.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "ipu_runtime/packager/packaging_attempt.hpp"
#include "ipu_runtime/packager/profiled_packaging.hpp"
#include "small_graph_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::command;
using packager_test::device_objects;
using packager_test::GraphBuilder;
using packager_test::kC600Tiles;

constexpr const char* kRelayoutA = "recomputing executable placement after graph relayout changed its requirements";
constexpr const char* kRelayoutB = "relocated graph tensors for measured executable images";
constexpr const char* kRelayoutC = "relocated graph allocations for static runtime";

// GeLU on tile 0 over resident tensors, with the rest of tile 0's memory
// held by small movable transients, except the interleaved element and a
// tensor that cannot move in the first code element. No code element is
// free: the code displaces transients into the interleaved element
// (relayout B). Host plans may not lie in interleaved memory, so the static
// data then lands on transients too, which move into what is left of the
// interleaved element (relayout C).
ExecutableGraph relayout_graph() {
  GraphBuilder builder(kC600Tiles);
  builder.home(1, 0, 0x90000, 0x100);
  builder.home(2, 0, 0x90100, 0x100);
  builder.home(3, 0, 0x4c100, 0x3f00, 0, 1);
  std::uint64_t tensor = 100;
  const auto fill = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t address = from; address < to; address += 0x800)
      builder.home(tensor++, 0, address, std::min<std::uint32_t>(0x800, to - address), 0, 1);
  };
  fill(0x50000, 0x80000);
  fill(0x88000, 0x90000);
  fill(0x90200, 0xe7bb0);
  builder.compute({command("gelu", 0, {1}, 2)});
  using Element = ipu_compiler::Ipu21SramElement;
  builder.graph.memory_policy =
      ipu_compiler::MemoryPolicy::ipu21(0x50000, 0xe7bb0, {Element::OrdinaryHigh},
                                        {Element::OrdinaryLow, Element::OrdinaryHigh, Element::Interleaved});
  return std::move(builder.graph);
}

// The relayouts of a run in order: "A" (stored placement dropped), "B"
// (tensors moved for code), "C" (tensors moved for the static runtime).
std::vector<std::string> relayouts_of(const ipu_common::log::ScopedCapture& capture) {
  std::vector<std::string> names;
  for (const ipu_common::log::Event& event : capture.events()) {
    if (event.message == kRelayoutA) names.emplace_back("A");
    if (event.message == kRelayoutB) names.emplace_back("B");
    if (event.message == kRelayoutC) names.emplace_back("C");
  }
  return names;
}

std::vector<std::uint64_t> attempts_of(const ipu_common::log::ScopedCapture& capture, std::string_view message) {
  std::vector<std::uint64_t> attempts;
  for (const auto& event : capture.find(message)) attempts.push_back(std::get<std::uint64_t>(*event.field("attempt")));
  return attempts;
}

std::map<std::uint64_t, std::uint32_t> tile0_addresses(const ExecutableGraph& graph) {
  std::map<std::uint64_t, std::uint32_t> addresses;
  for (const ipu_compiler::AllocationRecord& record : graph.schedule.allocations)
    if (record.tile == 0) addresses[record.tensor.value] = record.address;
  return addresses;
}

TEST(PackagingIntegration, OneRunRelaysOutForCodeThenForTheStaticRuntime) {
  const auto objects = device_objects();
  const ExecutableGraph original = relayout_graph();
  ipu_common::log::ScopedCapture capture;
  const PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(relayout_graph(), objects, {}, std::nullopt, false, {}, 1);
  EXPECT_EQ(relayouts_of(capture), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(attempts_of(capture, "restarting graph packaging after memory relayout"),
            (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(attempts_of(capture, "completed graph packaging attempt"), std::vector<std::uint64_t>{3});
  // The third attempt reuses the placement stored by the first.
  EXPECT_EQ(capture.find("segmented executable placement requires tensor relayout").size(), 1u);
  EXPECT_NO_THROW(packaged.application.validate());
  // The returned graph is the one packaged: transients moved, the residents
  // and the tensor that cannot move stayed.
  const auto before = tile0_addresses(original);
  const auto after = tile0_addresses(packaged.graph);
  EXPECT_EQ(after.at(1), 0x90000u);
  EXPECT_EQ(after.at(3), 0x4c100u);
  EXPECT_NE(before, after);
}

TEST(PackagingIntegration, TheMemoryProfileShowsTheFinalLayout) {
  const auto objects = device_objects();
  const PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(relayout_graph(), objects, {}, std::nullopt, false, {}, 1);
  const auto [application, profile] =
      package_graph_repeated_with_templates_owned_and_memory_profile(relayout_graph(), objects, {}, 1);
  EXPECT_EQ(application.build_digest(), packaged.application.build_digest());
  std::map<std::uint64_t, std::uint32_t> profiled;
  for (const ipu_package::memory_profile::MemoryRegion& region : profile.tiles.at(0).regions)
    if (region.tensor) profiled[*region.tensor] = region.address;
  EXPECT_EQ(profiled, tile0_addresses(packaged.graph));
  EXPECT_NE(profiled, tile0_addresses(relayout_graph()));
}

TEST(PackagingIntegration, TheAttemptBoundStopsARunThatHasNotSettled) {
  const auto objects = device_objects();
  std::vector<ipu_elf::ParsedObject> parsed;
  for (const auto& bytes : objects) parsed.emplace_back(bytes);
  std::vector<const ipu_elf::ParsedObject*> pointers;
  for (const auto& object : parsed) pointers.push_back(&object);
  const PackagingAttemptArguments arguments{.objects = pointers, .invocations = 1};
  ExecutablePlacementState state;
  ipu_common::log::ScopedCapture capture;
  EXPECT_THAT(
      [&] {
        run_relayout_loop(
            relayout_graph(), std::nullopt,
            [&](PackagingAttemptInput input) {
              return package_graph_impl_attempt(std::move(input.graph), arguments,
                                                std::move(input.lowered_programs), state);
            },
            {}, 2);
      },
      ::testing::ThrowsMessage<RuntimeError>(
          "graph packaging found no final memory layout in 2 attempts (last relayout: static runtime placement)"));
  EXPECT_EQ(relayouts_of(capture), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(capture.find("completed graph packaging attempt").empty());
}

std::vector<std::uint32_t> segment_flags(const ipu_package::Application& application, std::uint16_t logical) {
  std::vector<std::uint32_t> flags;
  for (const ipu_package::TileImage& image : application.tiles)
    if (image.physical_tile == packager_test::physical_of(logical))
      for (const ipu_package::Segment& segment : image.segments) flags.push_back(segment.flags);
  return flags;
}

bool has_flag(const std::vector<std::uint32_t>& flags, std::uint32_t flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

TEST(PackagingIntegration, TemplatesOnAndOff) {
  const auto objects = device_objects();
  const std::vector<StaticTemplateRegion> regions = packager_test::small_graph_regions();
  struct Case {
    const char* name;
    std::span<const StaticTemplateRegion> regions;
    bool template_road;
  };
  for (const Case& c : {Case{"templates", regions, true}, Case{"no templates", {}, false}}) {
    SCOPED_TRACE(c.name);
    ipu_common::log::ScopedCapture capture;
    const ipu_package::Application application =
        package_graph_repeated_with_templates_owned(packager_test::small_graph(), objects, c.regions, 2);
    EXPECT_NO_THROW(application.validate());
    EXPECT_EQ(capture.find("lowered and compacted tile programs").size(), c.template_road ? 1u : 0u);
    // Template data (flags 1) only on the repeated tile, and only with templates.
    EXPECT_EQ(has_flag(segment_flags(application, 2), 1), c.template_road);
    EXPECT_FALSE(has_flag(segment_flags(application, 1), 1));
    EXPECT_EQ(application.outputs.back().name, "runtime-completion");
  }
  // Profiled with templates: the programs come lowered, so the template road
  // is skipped, and the templates still package.
  ipu_common::log::ScopedCapture capture;
  const auto [application, layout] = package_graph_repeated_with_templates_profiled_with(
      packager_test::small_graph(), objects, regions, ProfileGranularity::Step, 2);
  EXPECT_NO_THROW(application.validate());
  EXPECT_TRUE(capture.find("lowered and compacted tile programs").empty());
  EXPECT_EQ(layout.tiles.size(), kC600Tiles);
  EXPECT_EQ(application.outputs.at(application.outputs.size() - 2).name, "runtime-profile");
}

}  // namespace
}  // namespace ipu_runtime

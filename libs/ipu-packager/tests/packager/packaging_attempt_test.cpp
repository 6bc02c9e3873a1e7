// Packaging attempts over small C600 graphs with the stand-in device
// objects: the entry points' invocation checks, the attempt's early checks,
// and a code placement that needs a relayout before the attempt packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "small_graph_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::command;
using packager_test::device_objects;
using packager_test::GraphBuilder;
using ::testing::ThrowsMessage;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// One GeLU on tile 0 over resident tensors, and transient tensors that fill
// the code windows of tile 0 while they live.
ExecutableGraph gelu_graph(bool crowd_code_windows) {
  GraphBuilder builder(kTiles);
  builder.home(1, 0, 0x90000, 0x100);
  builder.home(2, 0, 0x90100, 0x100);
  if (crowd_code_windows) {
    // The first element's window, held by a tensor outside every transient
    // arena (it cannot move), and the rest of the low code space, held by
    // one that can.
    builder.home(3, 0, 0x4c100, 0x3f00, 0, 1);
    builder.home(4, 0, 0x58000, 0x28000, 0, 1);
  }
  builder.compute({command("gelu", 0, {1}, 2)});
  return std::move(builder.graph);
}

TEST(PackagingEntryPoints, ZeroInvocationsFailBeforeAnythingElse) {
  ipu_common::log::ScopedCapture capture;
  const auto objects = device_objects();
  EXPECT_THAT([&] { package_graph_repeated_with_templates_owned(gelu_graph(false), objects, {}, 0); },
              ThrowsMessage<RuntimeError>("graph invocation count must be nonzero"));
  EXPECT_THAT(
      [&] {
        package_graph_repeated_with_templates_owned_and_memory_profile(gelu_graph(false), objects, {}, 0);
      },
      ThrowsMessage<RuntimeError>("graph invocation count must be nonzero"));
  EXPECT_TRUE(capture.events().empty());
}

TEST(PackagingEntryPoints, ProgramsLoweredBeforeNormalisationAreStale) {
  // Two transients overlap on tile 3: normalisation moves one of them.
  const auto overlapping = [] {
    GraphBuilder builder(kTiles);
    builder.compute({});
    builder.compute({});
    builder.home(1, 3, 0x60000, 0x100, 0, 2);
    builder.home(2, 3, 0x60080, 0x100, 1, 2);
    builder.graph.memory_policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0xe7bb0);
    return std::move(builder.graph);
  };
  const auto objects = device_objects();
  const std::vector<static_codegen::ProfileCode> profile_codes(kTiles);
  EXPECT_THAT(
      [&] {
        package_graph_impl_owned_with_final_graph(overlapping(), objects, profile_codes,
                                                  LoweredPrograms(kTiles), true, {}, 1);
      },
      ThrowsMessage<RuntimeError>("profile programs were lowered before provisional memory normalization"));
  // Without profile codes the stale programs are dropped and the attempt
  // lowers the schedule itself.
  ipu_common::log::ScopedCapture capture;
  const PackagedGraph packaged = package_graph_impl_owned_with_final_graph(
      overlapping(), objects, {}, LoweredPrograms(kTiles), false, {}, 1);
  EXPECT_EQ(packaged.application.tiles.size(), kTiles);
  EXPECT_EQ(capture.find("placed measured tile executables").size(), 1u);
}

TEST(PackagingAttempt, ScheduleForFewerTilesFailsFirst) {
  GraphBuilder builder(16);
  const auto objects = device_objects();
  EXPECT_THAT(
      [&] {
        package_graph_impl_owned_with_final_graph(std::move(builder.graph), objects, {}, std::nullopt, false,
                                                  {}, 1);
      },
      ThrowsMessage<RuntimeError>("the direct C600 runtime requires a schedule for every discovered tile"));
}

TEST(PackagingAttempt, RunsEveryStageOnce) {
  ipu_common::log::ScopedCapture capture;
  const auto objects = device_objects();
  const PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(gelu_graph(false), objects, {}, std::nullopt, false, {}, 2);
  EXPECT_NO_THROW(packaged.application.validate());
  // No exchange step anywhere: no tile has an exchange plan region.
  for (const ipu_package::TileImage& image : packaged.application.tiles) {
    for (const ipu_package::Segment& segment : image.segments) EXPECT_NE(segment.address, 0x58000u);
  }
  for (const char* stage : {"resolved kernel memory constraints", "linked preliminary tile support images",
                            "measured generated tile programs", "placed measured tile executables",
                            "packed unified static runtime", "packaged static executable graph"}) {
    EXPECT_EQ(capture.find(stage).size(), 1u) << stage;
  }
  EXPECT_TRUE(capture.find("restarting graph packaging after memory relayout").empty());
}

TEST(PackagingAttempt, MovableTensorsInTheCodeWindowsMoveAndTheNextAttemptReusesThePlacement) {
  ipu_common::log::ScopedCapture capture;
  const auto objects = device_objects();
  package_graph_impl_owned_with_final_graph(gelu_graph(true), objects, {}, std::nullopt, false, {}, 1);
  EXPECT_EQ(capture.find("segmented executable placement requires tensor relayout").size(), 1u);
  const auto moved = capture.find("relocated graph tensors for measured executable images");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*moved[0].field("moved")), 1u);
  EXPECT_FALSE(std::get<bool>(*moved[0].field("moved_resident")));
  const auto restarts = capture.find("restarting graph packaging after memory relayout");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*restarts[0].field("attempt")), 1u);
  // The second attempt reuses the stored placement and places no code afresh.
  EXPECT_EQ(capture.find("placed measured tile executables").size(), 1u);
  EXPECT_EQ(capture.find("segmented executable placement requires tensor relayout").size(), 1u);
}

}  // namespace
}  // namespace ipu_runtime

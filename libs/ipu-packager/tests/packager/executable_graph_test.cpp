/*
 * Checks that ExecutableGraph copies share no nested state, that a PackageRelayout outcome carries
 * its graph back out, and that a thrown RuntimeError with the relayout text stays an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"

namespace ipu_runtime {
namespace {

// One allocation, one initial buffer and one weight slice, all at 0x90000, plus a contiguous
// memory policy, so each nested container has something to alter.
ExecutableGraph small_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 4;
  graph.schedule.allocations.push({.tile = 2, .address = 0x90000, .bytes = 64});
  graph.memory_policy = ipu_compiler::MemoryPolicy::contiguous(0x88000, 0xe7bb0);
  graph.initial_buffers.push_back({.words = {1, 2, 3}, .tile = 2, .address = 0x90000});
  graph.weights.push_back(
      {.name = "w",
       .element_type = "f16",
       .shape = {4, 8},
       .slices = {{.host_offset = 0, .length = 64, .physical_tile = 5, .tile_address = 0x90000}}});
  return graph;
}

TEST(ExecutableGraph, CopiesAreDeep) {
  const ExecutableGraph original = small_graph();
  ExecutableGraph copy = original;
  copy.initial_buffers[0].words[0] = 9;
  copy.weights[0].slices[0].tile_address = 0x91000;
  // records_mut gives writable records; the original's records keep their values.
  copy.schedule.allocations.records_mut()[0].address = 0x91000;
  EXPECT_EQ(original.initial_buffers[0].words[0], 1u);
  EXPECT_EQ(original.weights[0].slices[0].tile_address, 0x90000u);
  EXPECT_EQ(original.schedule.allocations[0].address, 0x90000u);
  ASSERT_TRUE(copy.memory_policy);
  // memory_policy is optional; the copy keeps it set, with equal resident regions.
  EXPECT_EQ(copy.memory_policy->resident_regions, original.memory_policy->resident_regions);
}

TEST(PackageRelayout, CarriesTheGraphBackAndShowsItsFixedText) {
  // The outcome holds either a relayout or an int result; relayout_of returns a pointer into it,
  // and null for a plain result.
  PackageOutcome<int> outcome = PackageRelayout(small_graph(), RelayoutKind::StaticRuntime);
  PackageRelayout* relayout = relayout_of(outcome);
  ASSERT_NE(relayout, nullptr);
  EXPECT_EQ(relayout->kind(), RelayoutKind::StaticRuntime);
  EXPECT_EQ(relayout_kind_name(relayout->kind()), "static runtime placement");
  // display and debug both give the fixed relayout text.
  EXPECT_EQ(relayout->display(), "package requires final-layout lowering");
  EXPECT_EQ(relayout->debug(), "package requires final-layout lowering");
  // into_graph consumes the rvalue relayout and returns the graph it carried.
  const ExecutableGraph graph = std::move(*relayout).into_graph();
  EXPECT_EQ(graph.initial_buffers[0].words, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(graph.schedule.tile_count, 4);

  PackageOutcome<int> done = 7;
  EXPECT_EQ(relayout_of(done), nullptr);
}

TEST(PackageRelayout, AnErrorWithTheSameTextIsNotARelayout) {
  // Errors are thrown, a relayout is returned: an error that reads like a
  // relayout still stops the run.
  const auto attempt = []() -> PackageOutcome<int> {
    // The thrown message is the same text that display() returns above.
    throw RuntimeError::message(std::string(kPackageRelayoutText));
  };
  EXPECT_THROW((void)attempt(), RuntimeError);
}

}  // namespace
}  // namespace ipu_runtime

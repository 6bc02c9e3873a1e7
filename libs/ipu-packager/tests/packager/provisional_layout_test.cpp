// Normalising the planners' provisional tensor layout before packaging: a
// valid layout stays as it is, an overlapping one is repaired by compaction
// when the graph has a memory policy.
#include "ipu_runtime/packager/provisional_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "graph_fixture.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_exchange/topology.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime {
namespace {

using packager_test::c600;
using test_support::error_text;
using packager_test::GraphBuilder;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// Two transients overlapping in address and lifetime on tile 3, and a third
// one on tile 9 that is fine where it is.
GraphBuilder overlapping(bool with_policy) {
  // Two empty compute steps make the lifetimes 0..2 and 1..2 valid; tensors 1 (0x60000 to 0x60100)
  // and 2 (0x60080 to 0x60180) share 0x80 bytes and step 1.
  GraphBuilder b(kTiles);
  b.compute({});
  b.compute({});
  b.home(1, 3, 0x60000, 0x100, 0, 2);
  b.home(2, 3, 0x60080, 0x100, 1, 2);
  b.home(3, 9, 0x60000, 0x100, 0, 2);
  if (with_policy) {
    // A contiguous memory policy gives compaction a range to move tensors within; without one the
    // overlap cannot be repaired.
    b.graph.memory_policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0xe7bb0);
  }
  return b;
}

TEST(ProvisionalLayout, ValidLayoutIsAcceptedUnchangedAndSilently) {
  GraphBuilder b(kTiles);
  b.compute({});
  b.home(1, 3, 0x60000, 0x100, 0, 1);
  b.home(2, 3, 0x60100, 0x100, 0, 1);
  b.graph.memory_policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0xe7bb0);
  const ExecutableGraph before = b.graph;
  ipu_common::log::ScopedCapture capture;
  // The return value counts moved tensors, and it is 0 when the layout already validates.
  EXPECT_EQ(normalize_provisional_memory_layout(b.graph, c600()), 0u);
  EXPECT_TRUE(capture.events().empty());
  // The records are compared with a copy taken before, so no field changed.
  EXPECT_EQ(b.graph.schedule.allocations.records(), before.schedule.allocations.records());
}

TEST(ProvisionalLayout, InvalidLayoutThatCannotBeRepairedFailsWithTheValidationError) {
  GraphBuilder without_policy = overlapping(false);
  // The validator's own message is the expected text: the normaliser must pass it through
  // unchanged.
  const std::string validation = error_text<ipu_common::Error>(
      [&] { ipu_compiler::validate_allocations(without_policy.graph.schedule); });
  ASSERT_NE(validation, "no error");
  EXPECT_EQ(error_text<ipu_common::Error>(
                [&] { normalize_provisional_memory_layout(without_policy.graph, c600()); }),
            validation);

  GraphBuilder other_topology = overlapping(true);
  // A tile count that differs from the C600 topology is not repaired even with a policy; the
  // validator's error comes back.
  other_topology.graph.schedule.tile_count = 16;
  const std::string other = error_text<ipu_common::Error>(
      [&] { ipu_compiler::validate_allocations(other_topology.graph.schedule); });
  EXPECT_EQ(error_text<ipu_common::Error>(
                [&] { normalize_provisional_memory_layout(other_topology.graph, c600()); }),
            other);
}

TEST(ProvisionalLayout, OverlappingLayoutIsRepairedByCompaction) {
  GraphBuilder b = overlapping(true);
  const std::string validation =
      error_text<ipu_common::Error>([&] { ipu_compiler::validate_allocations(b.graph.schedule); });
  ipu_common::log::ScopedCapture capture;
  // Compaction moves at least one of the two overlapping tensors.
  const std::uint64_t moved = normalize_provisional_memory_layout(b.graph, c600());
  EXPECT_GE(moved, 1u);
  EXPECT_NO_THROW(ipu_compiler::validate_allocations(b.graph.schedule));
  const auto& r = b.graph.schedule.allocations.records();
  // The [address, end) intervals of tensors 1 and 2 no longer intersect.
  EXPECT_FALSE(r[0].address < r[1].end() && r[1].address < r[0].end());

  const auto start = capture.find("normalizing provisional graph memory placement");
  ASSERT_EQ(start.size(), 1u);
  // The start event records the validation error that triggered the repair.
  EXPECT_EQ(std::get<std::string>(*start[0].field("error")), validation);
  const auto done = capture.find("normalized provisional graph memory placement");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*done[0].field("moved")), moved);
}

}  // namespace
}  // namespace ipu_runtime

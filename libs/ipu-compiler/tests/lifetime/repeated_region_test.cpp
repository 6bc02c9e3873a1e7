/*
 * Tests RepeatedRegion and repeated_region_shape on alternating schedules. The shape of a
 * half-open phase range is one flag per phase, true for compute. A region keeps its name, the
 * shape of its first instance and a list of instance ranges. push_instance accepts a new range
 * only when its shape matches and it starts no earlier than the last instance ends. is_compatible
 * answers the shape question alone, and a refused call leaves the instance list unchanged.
 */
#include "ipu_compiler/lifetime/repeated_region.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace lifetime_test;
using ::testing::ElementsAre;
using ::testing::Pair;

// Even phases are exchange phases, odd phases compute phases.
Schedule alternating(std::size_t phase_count) {
  std::string kinds;
  // For 20 phases this gives ECEC..., with compute at every odd index.
  for (std::size_t p = 0; p < phase_count; ++p) kinds += p % 2 ? 'C' : 'E';
  return make_schedule(4, kinds);
}

TEST(RepeatedRegion, SignatureFollowsThePhaseKinds) {
  const Schedule schedule = alternating(20);
  // Phases 4..9 are E C E C E C, which gives false, true three times over.
  EXPECT_THAT(repeated_region_shape(schedule, 4, 10), ElementsAre(false, true, false, true, false, true));
  const RepeatedRegion region("layer", schedule, 4, 10);
  EXPECT_EQ(region.name(), "layer");
  EXPECT_THAT(region.instances(), ElementsAre(Pair(4u, 10u)));
  EXPECT_EQ(region.shape(), repeated_region_shape(schedule, 4, 10));
}

TEST(RepeatedRegion, RangeErrors) {
  const Schedule schedule = alternating(20);
  struct Case {
    std::size_t start, end;
    const char* message;
  };
  // An empty range is refused first, even one that ends at the phase count (20..20). The reversed
  // range 6..5 gets the same text as a range past the end.
  const Case cases[] = {
      {20, 20, "invalid graph: repeated region must contain at least one phase"},
      {3, 3, "invalid graph: repeated region must contain at least one phase"},
      {4, 21, "invalid graph: repeated region phase range 4..21 exceeds 20 phases"},
      {6, 5, "invalid graph: repeated region phase range 6..5 exceeds 20 phases"},
  };
  const std::string name = "layer";
  // Each bad range must fail the same way through all four entry points, and the region built from
  // 4..10 keeps its single instance.
  for (const Case& c : cases) {
    expect_graph_error([&] { repeated_region_shape(schedule, c.start, c.end); }, c.message);
    expect_graph_error([&] { RepeatedRegion(name, schedule, c.start, c.end); }, c.message);
    RepeatedRegion region(name, schedule, 4, 10);
    expect_graph_error([&] { region.push_instance(schedule, c.start, c.end); }, c.message);
    EXPECT_FALSE(region.is_compatible(schedule, c.start, c.end));
    EXPECT_EQ(region.instances().size(), 1u);
  }
}

TEST(RepeatedRegion, InstancesMustMatchAndFollowInOrder) {
  const Schedule schedule = alternating(30);
  RepeatedRegion region(std::string("encoder"), schedule, 4, 10);

  struct Refused {
    std::size_t start, end;
    bool compatible;
    const char* message;
  };
  // 8..14 has the right shape, so is_compatible is true, but it starts inside 4..10. 10..15 is one
  // phase short, and 9..15 starts on a compute phase. The index in the message is the one the new
  // instance would have taken.
  const Refused refused[] = {
      {8, 14, true, "invalid graph: instances of repeated region encoder overlap or are out of order"},
      {10, 15, false, "invalid graph: instance 1 of repeated region encoder has a different phase structure"},
      {9, 15, false, "invalid graph: instance 1 of repeated region encoder has a different phase structure"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(region.is_compatible(schedule, r.start, r.end), r.compatible);
    expect_graph_error([&] { region.push_instance(schedule, r.start, r.end); }, r.message);
    EXPECT_THAT(region.instances(), ElementsAre(Pair(4u, 10u)));
  }

  EXPECT_TRUE(region.is_compatible(schedule, 10, 16));
  // 10..16 begins exactly where 4..10 ends, which is allowed.
  region.push_instance(schedule, 10, 16);
  region.push_instance(schedule, 20, 26);
  EXPECT_THAT(region.instances(), ElementsAre(Pair(4u, 10u), Pair(10u, 16u), Pair(20u, 26u)));
  expect_graph_error([&] { region.push_instance(schedule, 16, 22); },
                     "invalid graph: instances of repeated region encoder overlap or are out of order");
  // 21..27 also starts before 26, yet the shape message is the one reported, so shape is checked
  // before order.
  expect_graph_error([&] { region.push_instance(schedule, 21, 27); },
                     "invalid graph: instance 3 of repeated region encoder has a different phase structure");
}

}  // namespace
}  // namespace ipu_compiler

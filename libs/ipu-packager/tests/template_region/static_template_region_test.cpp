/*
 * Tests that StaticTemplateRegion::from copies a repeated region's name and every instance's phase
 * range in order, the first instance included.
 */
#include "ipu_runtime/template_region/static_template_region.hpp"

#include <gtest/gtest.h>

#include "ipu_compiler/core/schedule.hpp"

namespace ipu_runtime {
namespace {

// Exchange and compute phases alternating, `count` in all.
ipu_compiler::Schedule alternating(std::size_t count) {
  // Four tiles; even phases are exchanges and odd phases are computes, with p as their second
  // field.
  ipu_compiler::Schedule schedule;
  schedule.tile_count = 4;
  for (std::size_t p = 0; p < count; ++p) {
    if (p % 2 == 0) {
      schedule.phases.emplace_back(ipu_compiler::Phase::Exchange{});
    } else {
      schedule.phases.emplace_back(ipu_compiler::Phase::Compute{{}, p});
    }
  }
  return schedule;
}

TEST(StaticTemplateRegion, KeepsNameAndInstancesOfTheRepeatedRegion) {
  const ipu_compiler::Schedule schedule = alternating(20);
  // The constructor records the first instance, phases 2 to 6; the other two follow through
  // push_instance, with a gap before 12.
  ipu_compiler::RepeatedRegion region("encoder_layer", schedule, 2, 6);
  region.push_instance(schedule, 6, 10);
  region.push_instance(schedule, 12, 16);

  const StaticTemplateRegion converted = StaticTemplateRegion::from(region);
  EXPECT_EQ(converted.name, "encoder_layer");
  const std::vector<ipu_compiler::PhaseRange> expected{{2, 6}, {6, 10}, {12, 16}};
  EXPECT_EQ(converted.instances, expected);
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Tests two template steps. plan_template_profile_boundaries turns per-step profile flags into one
 * value per body step, and compact_template_instances replaces each template's instance ranges
 * with one placeholder step. Flags are indexed by global step: a body step gets none when its
 * instances' flags are all 0, immediate 1 when all are 1, and a record value when they differ.
 * Compaction rewrites the step vector and the plan ranges in place, shifting later templates by
 * the steps already removed.
 */
#include "ipu_runtime/static_codegen/template_compaction.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::active_exchange;
using test::compute_step;
using test::error_text;
using test::idle_marker;
using Flags = std::vector<std::uint8_t>;
using Map = StaticTemplateSourceMap;

// Raised when a flagged step is named by no body step's source map.
constexpr const char* kNotRepresented = "static template profile boundary is not represented in aligned code";

// Two instances of three steps (0..2 and 3..5), each body step standing for
// the same position in both.
const std::vector<StepRange> kInstances{{0, 3}, {3, 6}};
// Each entry lists the global step of instance 0, then of instance 1.
const std::vector<Map> kMaps{{0, 3}, {1, 4}, {2, 5}};

// Wraps the flags in a span; records gains a word whenever a body step's flags differ between
// instances.
std::vector<StaticTemplateValue> boundaries(TemplateRecords& records, const std::vector<Map>& maps,
                                            const Flags& flags) {
  return plan_template_profile_boundaries(records, maps, kInstances, std::span<const std::uint8_t>(flags));
}

TEST(TemplateProfileBoundaries, WithoutProfileEveryStepIsNone) {
  TemplateRecords records(2);
  const auto values = plan_template_profile_boundaries(records, kMaps, kInstances, std::nullopt);
  EXPECT_EQ(values, std::vector<StaticTemplateValue>(3, StaticTemplateValue::none()));
}

TEST(TemplateProfileBoundaries, FlagsBecomeImmediateOrRecordValues) {
  TemplateRecords records(2);
  //                      instance 0   instance 1
  const auto values = boundaries(records, kMaps, {1, 0, 0, /**/ 1, 0, 1});
  // Body step 0 sees flags (1, 1), step 1 sees (0, 0) and step 2 sees (0, 1).
  EXPECT_EQ(values,
            (std::vector<StaticTemplateValue>{StaticTemplateValue::immediate(1), StaticTemplateValue::none(),
                                              StaticTemplateValue::record(0)}));
  ASSERT_EQ(records.record_words(), 1u);
  EXPECT_EQ(records.records()[0][0], StaticTemplateRecordWord::value(0));
  // The record word holds each instance's own flag for step 2.
  EXPECT_EQ(records.records()[1][0], StaticTemplateRecordWord::value(1));
}

TEST(TemplateProfileBoundaries, FlagWithoutBodyStepIsRefused) {
  TemplateRecords records(2);
  // Step 4 of instance 1 (a step no body step stands for) is flagged.
  const std::vector<Map> maps{{0, 3}, {2, 5}};
  EXPECT_EQ(error_text<RuntimeError>([&] {
              boundaries(records, maps, {0, 0, 1, 0, 1, 1});
            }),
            kNotRepresented);
  // Flags only on steps 2 and 5, both mapped, are accepted.
  EXPECT_EQ(error_text<RuntimeError>([&] { boundaries(records, maps, {0, 0, 1, 0, 0, 1}); }), "no error");
  // A body step without a step in one instance takes flag 0 there.
  const std::vector<Map> partial{{0, 3}, {1, std::nullopt}, {2, 5}};
  // Instance 0 has flag 1 at step 1 and instance 1 counts as 0, so the values differ and need a
  // record.
  EXPECT_EQ(boundaries(records, partial, {0, 1, 0, 0, 0, 0})[1], StaticTemplateValue::record(0));
  EXPECT_EQ(error_text<RuntimeError>([&] {
              // Step 4 is not named by any entry of partial, so its flag is refused.
              boundaries(records, partial, {0, 0, 0, 0, 1, 0});
            }),
            kNotRepresented);
}

TEST(TemplateProfileBoundaries, SourceMapNeedsOneEntryPerInstance) {
  TemplateRecords records(2);
  // The second entry lists one step where two instances need two.
  const std::vector<Map> maps{{0, 3}, {1}};
  EXPECT_EQ(error_text<RuntimeError>([&] { boundaries(records, maps, Flags(6, 0)); }),
            "static template source map has an invalid instance count");
}

// `count` steps, exchange at even and compute at odd indices, phase = index.
std::vector<ipu_compiler::LoweredTileStep> program(std::size_t count) {
  std::vector<ipu_compiler::LoweredTileStep> steps;
  for (std::size_t i = 0; i < count; ++i) {
    steps.push_back(i % 2 ? compute_step(i, "k", {0x60000}, 0x61000) : active_exchange(i));
  }
  return steps;
}

StaticTemplatePlan plan_over(std::vector<StepRange> instances) {
  StaticTemplatePlan plan;
  plan.name = "encoder_layer";
  plan.instances = std::move(instances);
  return plan;
}

// The placeholder is an idle step carrying the phase of the first step it replaced.
void expect_placeholder(const ipu_compiler::LoweredTileStep& step, std::size_t phase) {
  const auto* idle = std::get_if<ipu_compiler::LoweredIdleStep>(&step);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->operation, kTemplatePlaceholderOperation);
  EXPECT_EQ(idle->phase, phase);
}

TEST(CompactTemplateInstances, OnePlaceholderPerTemplate) {
  auto steps = program(50);
  std::vector<StaticTemplatePlan> plans{plan_over({{10, 20}, {20, 30}, {30, 40}})};
  compact_template_instances(steps, plans);
  // Three instances over steps 10 to 39 give 30 steps replaced by one: 50 − 30 + 1 = 21.
  ASSERT_EQ(steps.size(), 21u);
  expect_placeholder(steps[10], 10);
  EXPECT_EQ(step_phase(steps[9]), 9u);
  // The step right after the placeholder is the old step 40.
  EXPECT_EQ(step_phase(steps[11]), 40u);
  EXPECT_EQ(plans[0].instances, (std::vector<StepRange>{{10, 11}}));
  // Even indices 10 to 38 are exchanges, 15 of them.
  EXPECT_EQ(plans[0].exchange_step_count, 15u);
}

TEST(CompactTemplateInstances, LaterTemplatesShiftByTheStepsRemovedBefore) {
  auto steps = program(50);
  steps[30] = idle_marker(30);  // not an exchange: the second template covers 4 exchanges
  std::vector<StaticTemplatePlan> plans{plan_over({{10, 15}, {15, 20}}), plan_over({{30, 35}, {35, 40}})};
  compact_template_instances(steps, plans);
  // Each template removes 10 steps and adds one, so 50 − 9 − 9 = 32, and the second template moves
  // from 30 to 30 − 9 = 21.
  ASSERT_EQ(steps.size(), 32u);
  expect_placeholder(steps[10], 10);
  expect_placeholder(steps[21], 30);
  // Old step 29 moves to 20 and old step 40 moves to 22.
  EXPECT_EQ(step_phase(steps[20]), 29u);
  EXPECT_EQ(step_phase(steps[22]), 40u);
  EXPECT_EQ(plans[0].instances, (std::vector<StepRange>{{10, 11}}));
  EXPECT_EQ(plans[1].instances, (std::vector<StepRange>{{21, 22}}));
  EXPECT_EQ(plans[0].exchange_step_count, 5u);
  // Exchanges at 30, 32, 34, 36 and 38, less the idle marker now at 30, leave 4.
  EXPECT_EQ(plans[1].exchange_step_count, 4u);
}

TEST(CompactTemplateInstances, TemplateAtTheEdgesOfTheProgram) {
  auto steps = program(6);
  std::vector<StaticTemplatePlan> plans{plan_over({{0, 2}}), plan_over({{4, 5}, {5, 6}})};
  compact_template_instances(steps, plans);
  // Each template leaves one placeholder, so 6 − 1 − 1 = 4, and the second template moves from 4
  // to 3.
  ASSERT_EQ(steps.size(), 4u);
  expect_placeholder(steps[0], 0);
  expect_placeholder(steps[3], 4);
  EXPECT_EQ(plans[1].instances, (std::vector<StepRange>{{3, 4}}));
}

TEST(CompactTemplateInstances, StartOutsideTheProgramIsRefused) {
  auto steps = program(10);
  std::vector<StaticTemplatePlan> plans{plan_over({{2, 6}}), plan_over({{12, 14}})};
  // The second template starts at 12 in a program of 10 steps.
  EXPECT_EQ(error_text<RuntimeError>([&] { compact_template_instances(steps, plans); }),
            "template compaction starts outside the tile program");
  // The first template stays compacted.
  EXPECT_EQ(steps.size(), 7u);
  // Nothing is rolled back: 10 − 4 + 1 = 7 steps remain and the first plan's range is already
  // rewritten.
  EXPECT_EQ(plans[0].instances, (std::vector<StepRange>{{2, 3}}));
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

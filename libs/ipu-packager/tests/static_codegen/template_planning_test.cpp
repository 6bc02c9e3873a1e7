/*
 * Tests plan_static_templates on the layer schedule from template_fixture.hpp. A region's
 * instances, given as phase ranges, become step ranges; values equal in every instance stay
 * immediates or shared values, and values that differ become slots of a per-instance record. Each
 * transition between records is encoded as patch streams laid out in memory from a base address,
 * followed by a patch table. Results are checked field by field and then by replaying the streams
 * through validate_template_transitions; other tests cover the repeat transition, a single
 * instance, two regions, profiling flags, input and phase-shape errors, and per-tile planning.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"
#include "ipu_runtime/static_codegen/template_planning.hpp"
#include "template_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;
using test::LayerSchedule;
using test::three_layers;
using V = StaticTemplateValue;

// Plans the schedule's own regions with base address and repeats flag defaulted.
StaticTemplatePlanning plan(const LayerSchedule& schedule, std::uint32_t base = 0, bool repeats = false) {
  return plan_static_templates(schedule.input(), schedule.regions, base, repeats);
}

// Returns the RuntimeError text; error_text gives "no error" when planning succeeds.
std::string planning_error(const LayerSchedule& schedule, bool repeats = false) {
  return error_text<RuntimeError>([&] { plan(schedule, 0, repeats); });
}

TEST(PlanStaticTemplates, SmallRepeatedSchedule) {
  const LayerSchedule schedule = three_layers();
  const StaticTemplatePlanning result = plan(schedule, 0x102);
  ASSERT_EQ(result.plans.size(), 1u);
  const StaticTemplatePlan& p = result.plans[0];
  // Layer 1 has no add, so its instance covers only three steps.
  EXPECT_EQ(p.instances, (std::vector<StepRange>{{0, 4}, {4, 7}, {7, 11}}));
  ASSERT_EQ(p.steps.size(), 4u);  // exchange, gemm, gelu, add

  const auto& exchange = std::get<StaticTemplateStep::Exchange>(p.steps[0].step);
  // Sender patch word 0x5000 + layer and row word 1 (0x1234 + layer) vary and take slots 0 and 1;
  // row words 0 and 2 are the same in every layer and need no word patch; the plan address 0x1000
  // + 0x40 * layer takes slot 2.
  EXPECT_EQ(exchange.patch_value, V::record(0));
  EXPECT_EQ(exchange.patch_address, V::none());  // every instance patches word 0
  EXPECT_EQ(exchange.has_patch, 1);
  EXPECT_EQ(exchange.word_patches, (std::vector<StaticTemplateWordPatch>{{1, V::record(1)}}));
  EXPECT_EQ(exchange.plan_address, V::record(2));
  EXPECT_EQ(exchange.barrier, V::immediate(1));

  const auto& gemm = std::get<StaticTemplateStep::Compute>(p.steps[1].step);
  // The gemm output 0xA0000 + shift and input 0x88000 + shift take slots 3 and 4; 0x90000 and 64
  // are equal in each layer and stay immediates.
  EXPECT_EQ(gemm.operands,
            (std::vector<V>{V::record(3), V::record(4), V::immediate(0x90000), V::immediate(64)}));
  const auto& gelu = std::get<StaticTemplateStep::Compute>(p.steps[2].step);
  // gelu reads and writes the gemm output address, so both operands reuse slot 3.
  EXPECT_EQ(gelu.operands, (std::vector<V>{V::record(3), V::record(3)}));
  const auto& add = std::get<StaticTemplateStep::Compute>(p.steps[3].step);
  // Slot 5 holds whether the add runs: 1, 0, 1 across the layers.
  EXPECT_EQ(add.presence, V::record(5));
  // The absent layer borrows layer 0's output; the large argument is shared.
  EXPECT_EQ(add.operands, (std::vector<V>{V::record(6), V::immediate(0xC0000), V::shared(0)}));
  // 0x12345678 is held once in shared_values and referred to by index, while 0xC0000 stays an
  // immediate.
  EXPECT_EQ(p.shared_values,
            (std::vector<StaticTemplateRecordWord>{StaticTemplateRecordWord::value(0x12345678)}));
  using W = StaticTemplateRecordWord;
  // Layer 1's record moves each varying word by one layer, with presence 0 and slot 6 keeping
  // layer 0's 0xB0000 rather than 0xB0200.
  EXPECT_EQ(p.records[1],
            (StaticTemplateRecord{W::value(0x5001), W::value(0x1235), W::value(0x1040), W::value(0xA0100),
                                  W::value(0x88100), W::value(0), W::value(0xB0000)}));

  // Layout from 0x102: record of 7 words at 0x104 (segments of 4 and 3);
  // streams: transition 0 one word per segment, transition 1 changes words
  // 0-3 (5 words) and 4-5 (4 words), transition 2 words 0-3 (5) and 4-6 (5);
  // then a patch table of two entries.
  EXPECT_EQ(p.first_segment_words, 4);
  // All instances share the record location, with the second segment at 0x104 + 4 * 4.
  EXPECT_EQ(p.first_segment_addresses, (std::vector<std::uint32_t>(3, 0x104)));
  EXPECT_EQ(p.second_segment_addresses, (std::vector<std::uint32_t>(3, 0x114)));
  // Transition 1: the first segment has four narrow deltas (1, 1, 0x40, 0x100), so header, mask,
  // type word and two packed words make 5; the second has 0x100 and -1, making 4. Transition 2's
  // second segment has three narrow deltas, needing two packed words, so 5.
  EXPECT_EQ(p.patch_stream_addresses,
            (std::vector<std::vector<std::uint32_t>>{{0x120, 0x124}, {0x128, 0x13C}, {0x14C, 0x160}}));
  // The table starts right after the last stream at 0x160 + 5 * 4, and its two entries end at
  // 0x17C.
  EXPECT_EQ(p.patch_table_address, 0x174u);
  EXPECT_EQ(result.end_address, 0x17Cu);
  EXPECT_EQ(p.shared_table_address, 0u);
  EXPECT_EQ(p.exchange_step_count, 0u);
  // Without profile flags every sample value is none.
  EXPECT_EQ(p.before_sample_values, std::vector<V>(4, V::none()));

  // The streams rebuild every instance's record.
  EXPECT_EQ(error_text<RuntimeError>([&] { validate_template_transitions(p, symbol_table_resolver({})); }),
            "no error");
}

TEST(PlanStaticTemplates, RepeatsAddTheWayBack) {
  const StaticTemplatePlanning once = plan(three_layers(), 0, false);
  const StaticTemplatePlanning repeated = plan(three_layers(), 0, true);
  // One transition per instance without repeats; repeating adds a fourth, from layer 2 back to
  // layer 0, with its own streams.
  EXPECT_EQ(once.plans[0].transition_patches.size(), 3u);
  ASSERT_EQ(repeated.plans[0].transition_patches.size(), 4u);
  EXPECT_EQ(repeated.plans[0].transition_patches[3].front(),
            (StaticTemplatePatch{0, StaticTemplatePatchValue::narrow(0xFFFE)}));  // 0x5002 → 0x5000
  EXPECT_EQ(repeated.plans[0].patch_stream_addresses.size(), 4u);
}

TEST(PlanStaticTemplates, SingleInstanceHasAnEmptyRecord) {
  LayerSchedule schedule;
  schedule.add_layer(0);
  schedule.regions.push_back({"encoder_layer", {{0, 3}}});
  const StaticTemplatePlanning result = plan(schedule, 0x11);
  const StaticTemplatePlan& p = result.plans[0];
  // With one instance nothing varies, so the record has no slots and its one transition has no
  // stream.
  EXPECT_TRUE(p.records[0].empty());
  EXPECT_EQ(p.patch_stream_addresses, (std::vector<std::vector<std::uint32_t>>{{}}));
  // Base 0x11 is rounded up to a multiple of 4, as 0x102 became 0x104 above, and nothing is laid
  // out after the empty table.
  EXPECT_EQ(p.patch_table_address, 0x14u);
  EXPECT_EQ(result.end_address, 0x14u);
}

TEST(PlanStaticTemplates, TwoRegionsLayOutOneAfterTheOther) {
  LayerSchedule schedule;
  for (std::uint32_t layer = 0; layer < 4; ++layer) schedule.add_layer(layer);
  schedule.regions = {{"first", {{0, 3}, {3, 6}}}, {"second", {{6, 9}, {9, 12}}}};
  const StaticTemplatePlanning result = plan(schedule);
  ASSERT_EQ(result.plans.size(), 2u);
  const std::uint32_t second_record = result.plans[1].first_segment_addresses.front();
  // The second region's record starts 4 bytes past the first region's patch table.
  EXPECT_EQ(second_record, result.plans[0].patch_table_address + 4);
  EXPECT_GT(result.end_address, second_record);
  // Regions listed out of step order are refused.
  schedule.regions = {{"second", {{6, 9}, {9, 12}}}, {"first", {{0, 3}, {3, 6}}}};
  EXPECT_EQ(planning_error(schedule),
            "template first instances must be ordered, contiguous, and non-overlapping");
}

TEST(PlanStaticTemplates, EmptyPhaseUnderProfilingMapsToNoStep) {
  // Layer 1 has no step in its add phase. Every step is flagged: each must be
  // counted exactly once across the body.
  const LayerSchedule schedule = three_layers();
  const std::vector<std::uint8_t> before(schedule.program.steps.size(), 1);
  std::vector<std::uint8_t> after(schedule.program.steps.size(), 0);
  after[6] = 1;  // the gelu of layer 1, just before its empty phase
  TemplatePlanningInput input = schedule.input();
  input.profile = TemplateProfileFlags{before, after};
  const StaticTemplatePlanning result = plan_static_templates(input, schedule.regions, 0, false);
  const StaticTemplatePlan& p = result.plans[0];
  // Every exchange is flagged before, so its sample is the fixed immediate 1.
  EXPECT_EQ(p.before_sample_values[0], V::immediate(1));
  EXPECT_EQ(p.before_sample_values[3], V::record(5));  // the add is sampled where it runs: (1, 0, 1)
  EXPECT_EQ(p.after_sample_values[2], V::record(7));   // (0, 1, 0)
  // No add step is flagged after, so that sample is none.
  EXPECT_EQ(p.after_sample_values[3], V::none());
}

TEST(PlanStaticTemplates, InputErrors) {
  LayerSchedule schedule = three_layers();
  schedule.sender_patches.push_back(std::nullopt);
  schedule.regions.clear();
  // A sender patch left over with no exchange to use it is refused even when no region is planned.
  EXPECT_EQ(planning_error(schedule), "unused exchange plan patch while planning static templates");
  schedule = three_layers();
  schedule.rows.push_back({});
  schedule.plan_addresses.push_back(0);
  // An extra row with its plan address is refused in the same way.
  EXPECT_EQ(planning_error(schedule), "unused exchange plan while planning static templates");

  schedule = three_layers();
  TemplatePlanningInput input = schedule.input();
  const std::vector<std::uint8_t> short_flags(3, 0);
  // Three flags for a schedule of 11 steps.
  input.profile = TemplateProfileFlags{short_flags, short_flags};
  EXPECT_EQ(error_text<RuntimeError>([&] { plan_static_templates(input, schedule.regions, 0, false); }),
            "profile boundary count differs from tile step count");

  schedule = three_layers();
  // Dropping the last row leaves layer 2's exchange without one.
  schedule.rows.pop_back();
  EXPECT_EQ(planning_error(schedule), "template exchange has no normalized row");
  schedule = three_layers();
  schedule.regions[0].instances.clear();
  EXPECT_EQ(planning_error(schedule), "template encoder_layer has no instances");
  schedule = three_layers();
  // {0, 3} spans three phases and {3, 5} only two.
  schedule.regions[0].instances = {{0, 3}, {3, 5}};
  EXPECT_EQ(planning_error(schedule), "template encoder_layer instances have different phase counts");
}

TEST(PlanStaticTemplates, PhaseShapeErrors) {
  // Layer 1 exchanges twice in its exchange phase.
  LayerSchedule epochs = three_layers(false);
  // Index 5 follows layer 1's exchange at step 4, so the new exchange also runs phase 3; its
  // tables go at index 1 beside layer 1's. Phases are counted from the instance start, so phase 3
  // is reported as phase 0.
  epochs.program.steps.insert(epochs.program.steps.begin() + 5, test::active_exchange(3));
  epochs.plan_addresses.insert(epochs.plan_addresses.begin() + 1, 0x2000);
  epochs.rows.insert(epochs.rows.begin() + 1, {0});
  epochs.sender_patches.insert(epochs.sender_patches.begin() + 1, std::nullopt);
  EXPECT_EQ(planning_error(epochs), "template encoder_layer changes exchange epoch count in phase 0");
  // Layer 1 runs a kernel in its exchange phase.
  LayerSchedule kind = three_layers(false);
  // Step 4 is layer 1's exchange; its plan address, row and sender patch are removed so the tables
  // still match the remaining exchanges.
  kind.program.steps[4] = test::compute_step(3, "gemm", {1}, 2);
  kind.plan_addresses.erase(kind.plan_addresses.begin() + 1);
  kind.rows.erase(kind.rows.begin() + 1);
  kind.sender_patches.erase(kind.sender_patches.begin() + 1);
  EXPECT_EQ(planning_error(kind), "template encoder_layer changes phase kind in phase 0");
}

TEST(PlanStaticTemplatesPerTile, ResultsInTileOrder) {
  std::vector<LayerSchedule> schedules;
  for (std::uint32_t tile = 0; tile < 8; ++tile) {
    LayerSchedule& schedule = schedules.emplace_back();
    // Tiles get 2, 3 or 4 layers, but the region covers only the first two, so every tile's
    // instances are the same.
    for (std::uint32_t layer = 0; layer < 2 + tile % 3; ++layer) schedule.add_layer(layer);
  }
  std::vector<TemplatePlanningInput> inputs;
  for (const LayerSchedule& schedule : schedules) inputs.push_back(schedule.input());
  const std::vector<StaticTemplateRegion> regions{{"encoder_layer", {{0, 3}, {3, 6}}}};
  const auto results = plan_static_templates_per_tile(inputs, regions, 0, true);
  ASSERT_EQ(results.size(), 8u);
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t].plans[0].instances, (std::vector<StepRange>{{0, 4}, {4, 8}})) << t;
    // Per-tile results must equal planning each tile alone, in input order.
    EXPECT_EQ(results[t], plan_static_templates(inputs[t], regions, 0, true)) << t;
  }
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

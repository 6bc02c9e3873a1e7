/*
 * Tests validate_template_transitions, which replays a plan's transition patches from each record
 * to the next. It reports the first slot whose rebuilt value differs from the next record, any
 * patch words left over, or a symbol the resolver cannot find. Plans are built by plan_of the way
 * template planning builds them, and each case then breaks one patch.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;
using P = StaticTemplatePatchValue;
using W = StaticTemplateRecordWord;

// Symbol table the resolver reads; names outside it are reported as missing, as
// ResolverErrorsPassThrough checks.
const StaticSymbols kSymbols{{"veltra_gemm_f16", 0x4D000}, {"veltra_gelu_f16", 0x4E800}};

// A plan over `records` whose transitions are made as template planning makes
// them: 0 empty, i from record i − 1 to record i, and (`repeats`) back to 0.
StaticTemplatePlan plan_of(std::vector<StaticTemplateRecord> records, bool repeats = false) {
  StaticTemplatePlan plan;
  plan.name = "encoder_layer";
  plan.first_segment_words = static_cast<std::uint16_t>(first_segment_words_for(records.front().size()));
  // Patches only the words that differ, each with template_patch_between, and indexes `to` by the
  // positions of `from`, so both records need the same length.
  auto between = [](const StaticTemplateRecord& from, const StaticTemplateRecord& to) {
    StaticTemplatePatchList patches;
    for (std::size_t m = 0; m < from.size(); ++m) {
      if (from[m] != to[m])
        patches.push_back({static_cast<std::uint16_t>(m), template_patch_between(from[m], to[m])});
    }
    return patches;
  };
  plan.transition_patches.emplace_back();
  for (std::size_t i = 1; i < records.size(); ++i)
    plan.transition_patches.push_back(between(records[i - 1], records[i]));
  if (repeats) plan.transition_patches.push_back(between(records.back(), records.front()));
  plan.records = std::move(records);
  return plan;
}

// Runs validation with the resolver over kSymbols and returns the thrown RuntimeError text, or "no
// error" when validation passes.
std::string validation_text(const StaticTemplatePlan& plan) {
  return error_text<RuntimeError>(
      [&] { validate_template_transitions(plan, symbol_table_resolver(kSymbols)); });
}

// Three encoder-layer records of 7 words (segments of 4 and 3): addresses,
// a flag, a kernel symbol and a large counter.
std::vector<StaticTemplateRecord> layer_records() {
  // For layer 1 this gives 0x8C000, 1, 7, gelu, 0x8FF00, 0x10000 and 0xFFFFFFFE; word 2 stays 7 in
  // every layer, so no transition patches it.
  auto record = [](std::uint32_t layer, const char* kernel) {
    return StaticTemplateRecord{W::value(0x88000 + 0x4000 * layer),
                                W::value(layer % 2),
                                W::value(7),
                                W::symbol(kernel),
                                W::value(0x90000 - 0x100 * layer),
                                W::value(0x10000 * layer),
                                W::value(0xFFFFFFFF - layer)};
  };
  return {record(0, "veltra_gemm_f16"), record(1, "veltra_gelu_f16"), record(2, "veltra_gemm_f16")};
}

TEST(ValidateTemplateTransitions, ReplayRebuildsEveryRecord) {
  EXPECT_EQ(validation_text(plan_of(layer_records(), true)), "no error");
  EXPECT_EQ(validation_text(plan_of({StaticTemplateRecord{}, StaticTemplateRecord{}})), "no error");
  EXPECT_EQ(validation_text(StaticTemplatePlan{}), "no error");
}

TEST(ValidateTemplateTransitions, MismatchNamesTheSlot) {
  StaticTemplatePlan plan = plan_of(layer_records());
  // Transition 2 loses its change of word 5 (0x10000 → 0x20000).
  auto& patches = plan.transition_patches[2];
  // Transition 2 runs from layer 1 to layer 2, so word 5 keeps layer 1's value 0x10000.
  std::erase_if(patches, [](const StaticTemplatePatch& p) { return p.word == 5; });
  EXPECT_EQ(validation_text(plan),
            "static template encoder_layer transition 2 reconstructs slot 5 as 0x10000, expected 0x20000");
  // A wrong delta in the first segment.
  plan = plan_of(layer_records());
  // The first patch of transition 1 is for word 0, which changes from 0x88000 to 0x8C000;
  // replaying 0x4001 from 0x88000 gives 0x8C001.
  plan.transition_patches[1].front().value = P::wide(0x4001);
  EXPECT_EQ(validation_text(plan),
            "static template encoder_layer transition 1 reconstructs slot 0 as 0x8c001, expected 0x8c000");
}

TEST(ValidateTemplateTransitions, OnlyOneInstanceOrTheBackTransitionIsNotReplayed) {
  StaticTemplatePlan single = plan_of({layer_records().front()}, true);
  // The back transition is replaced by an unrelated patch, and validation still passes, both for a
  // single record and for three.
  single.transition_patches.back() = {{0, P::wide(0x1234)}};
  EXPECT_EQ(validation_text(single), "no error");
  StaticTemplatePlan plan = plan_of(layer_records(), true);
  plan.transition_patches.back() = {{0, P::wide(0x1234)}};
  EXPECT_EQ(validation_text(plan), "no error");
}

TEST(ValidateTemplateTransitions, RepeatedWordLeavesTrailingPatchWords) {
  StaticTemplatePlan plan = plan_of(layer_records());
  // Word 5 changes twice in the list: the stream holds two values for one mask bit.
  plan.transition_patches[1].push_back({5, P::narrow(0)});
  EXPECT_EQ(validation_text(plan),
            "static template encoder_layer transition 1 leaves 1 trailing patch words");
}

TEST(ValidateTemplateTransitions, ResolverErrorsPassThrough) {
  auto records = layer_records();
  // Record 1's kernel word names a symbol outside kSymbols, and the resolver's message comes
  // through unchanged.
  records[1][3] = W::symbol("veltra_missing");
  EXPECT_EQ(validation_text(plan_of(records)), "static template references missing veltra_missing");
  records = layer_records();
  records[0][2] = W::symbol("veltra_absent");
  // A single record has no transition to replay, yet its symbols are still resolved.
  EXPECT_EQ(validation_text(plan_of({records[0]})), "static template references missing veltra_absent");
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

/*
 * Tests the pieces static template plans are built from: the 64-bit packing of
 * StaticTemplateValue, how template_patch_between classifies the change between two record words,
 * how a record splits into two segments, and how ranges of phases map to ranges of tile steps.
 * program_with_phases builds a program whose steps carry the listed phases in order, so each test
 * can state which steps each phase owns. Failures are checked by their exact RuntimeError text.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/template_step_ranges.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::active_exchange;
using test::compute_step;
using test::error_text;

constexpr const char* kNotContiguous = "static template phase range does not map to contiguous tile steps";

// One step per listed phase, exchange and compute alternating.
ipu_compiler::LoweredTileProgram program_with_phases(std::initializer_list<std::size_t> phases) {
  ipu_compiler::LoweredTileProgram program;
  for (std::size_t phase : phases) {
    // Odd phases get a compute step and even phases an exchange; the addresses are fixed because
    // only the phases matter here.
    program.steps.push_back(phase % 2 ? compute_step(phase, "k", {0x60000}, 0x61000)
                                      : active_exchange(phase));
  }
  return program;
}

TEST(StaticTemplateValue, PacksKindSlotAndImmediate) {
  // The expected bits show the layout: immediate in the high 32 bits, slot in bits 16-31, kind in
  // the low 16 bits, with kinds 0 immediate, 1 record, 2 shared and 3 none.
  EXPECT_EQ(StaticTemplateValue::immediate(0xFFFFF).bits(), 0x000FFFFF00000000u);
  EXPECT_EQ(StaticTemplateValue::record(7).bits(), 0x0000000000070001u);
  EXPECT_EQ(StaticTemplateValue::shared(0xFFFF).bits(), 0x00000000FFFF0002u);
  EXPECT_EQ(StaticTemplateValue::none().bits(), 3u);
  // A default-constructed value equals none.
  EXPECT_EQ(StaticTemplateValue{}, StaticTemplateValue::none());
  // from_bits keeps kind 9, which no named constructor makes, and still splits out slot 0x34 and
  // immediate 0x12.
  const auto odd = StaticTemplateValue::from_bits(0x0000001200340009);
  EXPECT_EQ(odd.kind_bits(), 9);
  EXPECT_EQ(odd.slot(), 0x34);
  EXPECT_EQ(odd.immediate_value(), 0x12u);
}

TEST(StaticTemplatePatchValue, ChangeBetweenRecordWords) {
  using W = StaticTemplateRecordWord;
  using P = StaticTemplatePatchValue;
  // A difference that fits a signed 16-bit value is narrow, stored as its low 16 bits (-0x100 as
  // 0xFF00, -0x8000 as 0x8000); 0x8000 and -0x7FFF do not fit and become wide, holding the wrapped
  // 32-bit difference.
  EXPECT_EQ(template_patch_between(W::value(0x1000), W::value(0x1100)), P::narrow(0x0100));
  EXPECT_EQ(template_patch_between(W::value(0x1100), W::value(0x1000)), P::narrow(0xFF00));
  EXPECT_EQ(template_patch_between(W::value(0), W::value(0x10000)), P::wide(0x10000));
  EXPECT_EQ(template_patch_between(W::value(0), W::value(0x7FFF)), P::narrow(0x7FFF));
  EXPECT_EQ(template_patch_between(W::value(0x8000), W::value(0)), P::narrow(0x8000));
  EXPECT_EQ(template_patch_between(W::value(0), W::value(0x8000)), P::wide(0x8000));
  EXPECT_EQ(template_patch_between(W::value(0x8001), W::value(0)), P::wide(0xFFFF7FFF));
  // The true difference decides, not the wrapped one.
  EXPECT_EQ(template_patch_between(W::value(0), W::value(0xFFFFFFFF)), P::wide(0xFFFFFFFF));
  EXPECT_EQ(template_patch_between(W::value(0xFFFFFFFF), W::value(0)), P::wide(1));
  // With a symbol on either side both words are kept, since the delta is known only once a
  // resolver gives the address.
  EXPECT_EQ(template_patch_between(W::value(0x60000), W::symbol("veltra_a")),
            P::symbolic(W::value(0x60000), W::symbol("veltra_a")));
  EXPECT_EQ(template_patch_between(W::symbol("veltra_a"), W::symbol("veltra_b")),
            P::symbolic(W::symbol("veltra_a"), W::symbol("veltra_b")));
}

TEST(StaticTemplatePlan, RecordSegmentsSplitTheLargerHalfFirst) {
  // The first segment takes ceil(n / 2) words: 5 splits 3 + 2 and 65536 splits evenly.
  EXPECT_EQ(first_segment_words_for(0), 0u);
  EXPECT_EQ(first_segment_words_for(1), 1u);
  EXPECT_EQ(first_segment_words_for(5), 3u);
  EXPECT_EQ(first_segment_words_for(65536), 32768u);
  EXPECT_TRUE(template_record_segments(0, 0).empty());
  // A one-word record lists only the first segment, with no empty second one.
  EXPECT_EQ(template_record_segments(1, 1), (std::vector<RecordSegment>{{0, 1}}));
  EXPECT_EQ(template_record_segments(5, 3), (std::vector<RecordSegment>{{0, 3}, {3, 5}}));
}

TEST(PhaseRangeToStepRange, MapsThePhasesTheTileRuns) {
  // Phases 2 (steps 0..2), 3 (steps 3..7), 4 (8), 6 (9..10).
  const auto program = program_with_phases({2, 2, 2, 3, 3, 3, 3, 3, 4, 6, 6});
  // The end phase is exclusive: {3, 4} is phase 3 alone, steps 3..8; phase 5 inside {3, 6} has no
  // step and adds none; {0, 3} and {6, 100} reach past the tile's phases and map to the steps that
  // exist.
  EXPECT_EQ(phase_range_to_step_range(program, {3, 4}), (StepRange{3, 8}));
  EXPECT_EQ(phase_range_to_step_range(program, {3, 6}), (StepRange{3, 9}));
  EXPECT_EQ(phase_range_to_step_range(program, {0, 3}), (StepRange{0, 3}));
  EXPECT_EQ(phase_range_to_step_range(program, {6, 100}), (StepRange{9, 11}));
}

TEST(PhaseRangeToStepRange, Errors) {
  const auto program = program_with_phases({2, 3, 3, 6});
  EXPECT_EQ(error_text<RuntimeError>([&] {
              phase_range_to_step_range(program, {5, 5});
            }),
            "static template phase range is empty");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              phase_range_to_step_range(program, {6, 5});
            }),
            "static template phase range is empty");
  // Phases 4-5 and 7-8 have no step, and an empty program has none; this is refused as not
  // contiguous, not returned as an empty range.
  EXPECT_EQ(error_text<RuntimeError>([&] { phase_range_to_step_range(program, {4, 6}); }), kNotContiguous);
  EXPECT_EQ(error_text<RuntimeError>([&] { phase_range_to_step_range(program, {7, 9}); }), kNotContiguous);
  EXPECT_EQ(error_text<RuntimeError>([&] { phase_range_to_step_range({}, {0, 9}); }), kNotContiguous);
  // Steps out of phase order inside the range.
  const auto unordered = program_with_phases({3, 5, 3, 4});
  // The phase-3 steps 0 and 2 are split by a phase-5 step.
  EXPECT_EQ(error_text<RuntimeError>([&] { phase_range_to_step_range(unordered, {3, 4}); }), kNotContiguous);
}

TEST(PhaseStepRanges, OneRangePerPhaseEmptyWhereTheTileIsIdle) {
  // Steps 4..7: phase 10 (4, 5), phase 12 (6, 7).
  const auto program = program_with_phases({8, 9, 9, 9, 10, 10, 12, 12, 13});
  // Steps [4, 8) run phases 10 and 12; idle phase 11 gets the empty range {6, 6} where its steps
  // would be, so there is one entry per phase.
  const auto ranges = phase_step_ranges(program.steps, {4, 8}, {10, 13});
  EXPECT_EQ(ranges, (std::vector<StepRange>{{4, 6}, {6, 6}, {6, 8}}));
}

TEST(PhaseStepRanges, StepOutsideThePhasesIsRefused) {
  const auto program = program_with_phases({10, 11, 14, 12});
  EXPECT_EQ(error_text<RuntimeError>([&] {
              // Step 2 runs phase 14, outside [10, 13), and phase 12 follows it.
              phase_step_ranges(program.steps, {0, 4}, {10, 13});
            }),
            "static template steps are not ordered by phase");
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

/*
 * Tests the code emitted for static templates: the exchange trampoline, template bodies cut into
 * pieces, value loads from shared and record tables, the call-site loop, return points and
 * transition patches. Most tests emit into a TileCode with symbol addresses from kSymbols and code
 * addresses from a contiguous base at 0x60000. They then compare exact words, a word count, or the
 * RuntimeError or schedule_reason text. The word sequences are fixed, so any change in register
 * use or instruction order shows up as a listing diff.
 */
#include "ipu_runtime/static_codegen/template_emission.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen::test {
namespace {

using Value = StaticTemplateValue;

// Every address here is below 0x200000, the limit the call encoding accepts.
const StaticSymbols kSymbols{{"veltra_static_worker_barrier", 0x3000},
                             {"veltra_static_template_patch", 0x300C},
                             {"veltra_static_sample_cycle_next", 0x3018},
                             {"veltra_gemm", 0x2000}};
const GeneratedCodeAddressing kBase = ContiguousCode{0x60000};

std::vector<std::uint32_t> words(const TileCode& code) { return {code.words().begin(), code.words().end()}; }

// Two instances with all-zero record words and no profile values; the second segment starts right
// after the first, at 0x70000 + 4 × first_segment_words.
StaticTemplatePlan plan_with(std::vector<StaticTemplateStep> steps, std::size_t record_words = 2) {
  StaticTemplatePlan plan;
  plan.name = "layer";
  plan.steps = std::move(steps);
  plan.before_sample_values.assign(plan.steps.size(), Value::none());
  plan.after_sample_values.assign(plan.steps.size(), Value::none());
  plan.records.assign(2, StaticTemplateRecord(record_words, StaticTemplateRecordWord::value(0)));
  plan.first_segment_words = static_cast<std::uint16_t>(first_segment_words_for(record_words));
  plan.first_segment_addresses.assign(2, 0x70000);
  plan.second_segment_addresses.assign(2, 0x70000 + 4 * plan.first_segment_words);
  plan.transition_patches.resize(2);
  plan.patch_table_address = 0x70100;
  plan.shared_table_address = 0x70200;
  return plan;
}

// Passes the plan's own before and after profile values, so clearing one of them in a plan
// triggers the profile map check.
std::vector<WordRange> body(TileCode& code, const StaticTemplatePlan& plan, bool constant = true) {
  return emit_static_template_body(code, plan, kSymbols, 0x61000, kBase, constant, plan.before_sample_values,
                                   plan.after_sample_values);
}

TEST(TemplateEmission, Trampoline) {
  TileCode code;
  emit_static_template_exchange(code, 0x3000, kBase);
  const std::vector<std::uint32_t> expected{0x13018002, 0x18700C00, 0x19A60010, 0x43800000, 0x43900000};
  EXPECT_EQ(words(code), expected) << listing(code.words());
  TileCode far;
  // Target 0x200000 is beyond the call encoding, so emission is refused with the same reason
  // TileCode::call gives.
  EXPECT_EQ(schedule_reason([&] { emit_static_template_exchange(far, 0x200000, kBase); }), "call operand");
}

TEST(TemplateEmission, KernelThatDiffersBetweenInstancesIsCalledThroughR0) {
  StaticTemplateStep::Compute call{
      "gemm", {Value::immediate(0x100), Value::record(1)}, Value::none(), Value::record(0), 1, std::nullopt};
  const auto plan = plan_with({{call}});
  TileCode code;
  const auto pieces = body(code, plan);
  const std::vector<std::uint32_t> expected{
      0x22BBFFF0, 0x01B2F004, 0x01B3F005, 0x4FB2F000, 0x4FB3F001, 0x4FB9F002,  // prologue
      0x19200100, 0x01B9F001, 0x0193F000,              // $2 immediate, $3 second segment
      0x01B1F000, 0x0110F000, 0x19A60034, 0x43000000,  // $0 kernel, $10 return point
      0x01B9F002, 0x22BB0010, 0x43900000};
  EXPECT_EQ(words(code), expected) << listing(code.words());
  // The whole body fits in one piece.
  EXPECT_EQ(pieces, (std::vector<WordRange>{{0, expected.size()}}));
  // A direct call when every instance runs the same kernel.
  call.kernel_value = Value::none();
  TileCode direct;
  body(direct, plan_with({{call}}));
  // Word 9 held the $0 kernel load in the indirect form; here it is a single direct call word.
  EXPECT_EQ(direct.words()[9], 0x18A00800u) << listing(direct.words());
}

TEST(TemplateEmission, LongBodiesAreCutIntoPieces) {
  StaticTemplateStep::Compute call{"gemm", {Value::immediate(1)}, Value::none(), Value::none(),
                                   0,      std::nullopt};
  const auto plan = plan_with(std::vector<StaticTemplateStep>(1100, StaticTemplateStep{call}));
  TileCode code;
  const auto pieces = body(code, plan);
  // 1100 calls do not fit one piece; the second piece holds 79 two-word calls plus three more
  // words.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], (WordRange{0, 2050}));
  EXPECT_EQ(pieces[1], (WordRange{2050, 2050 + 2 * 79 + 3}));
  // The first piece ends in an absolute jump to the first word of the next.
  EXPECT_EQ(code.words()[2048], 0x19000000u | (0x60000 + 4 * 2050));
  // 0x60000 + 4 × 2050 = 0x62008 is the address of word 2050 under kBase, and the second jump word
  // follows at 2049.
  EXPECT_EQ(code.words()[2049], 0x43000000u);
}

TEST(TemplateEmission, PieceSizeLimit) {
  StaticTemplateStep::Exchange exchange;
  // 2042 word patches make the body exactly 4096 words, which is the 16384-byte limit.
  for (std::uint16_t k = 0; k < 2042; ++k) exchange.word_patches.push_back({k, Value::immediate(5)});
  exchange.plan_address = Value::immediate(0x400);
  exchange.barrier = Value::immediate(1);
  TileCode fits;
  EXPECT_EQ(body(fits, plan_with({{exchange}}), false), (std::vector<WordRange>{{0, 4096}}));
  // A record barrier costs one word more than an immediate one: 4097 words, 16388 bytes, refused.
  exchange.barrier = Value::record(0);
  TileCode over;
  EXPECT_EQ(error_text<RuntimeError>([&] { body(over, plan_with({{exchange}}), false); }),
            "static template layer has a 16388-byte code segment, exceeding the 16384-byte executable memory "
            "element");
}

TEST(TemplateEmission, ValueLoadLimitsAndProfileMap) {
  StaticTemplateStep::Compute call{"gemm", {Value::record(4097)}, Value::none(), Value::none(),
                                   0,      std::nullopt};
  TileCode code;
  // Record index 4097 needs a load offset too large for ld32, so the schedule reason is reported.
  EXPECT_EQ(schedule_reason([&] { body(code, plan_with({{call}}, 2)); }), "ld32 operand");
  auto plan = plan_with({{call}});
  // A profile map shorter than the step list is refused.
  plan.after_sample_values.clear();
  EXPECT_EQ(error_text<RuntimeError>([&] { body(code, plan); }),
            "static template profile map differs from its generated steps");
}

TEST(TemplateEmission, ValuesShareTheirBases) {
  TileCode code;
  TemplateBaseFlags bases;
  // The first shared value loads the table base and then the value; the second reuses the base and
  // costs one word.
  emit_template_value(code, Value::shared(3), 2, 0x70200, 2, bases);
  emit_template_value(code, Value::shared(4), 3, 0x70200, 2, bases);
  emit_template_value(code, Value::record(0), 4, 0x70200, 2, bases);
  emit_template_value(code, Value::record(1), 1, 0x70200, 2, bases);  // overwrites the base
  // The record base was overwritten by the previous load, so this one reloads it, giving eight
  // words in all.
  emit_template_value(code, Value::record(0), 5, 0x70200, 2, bases);
  const std::vector<std::uint32_t> expected{0x19A70200, 0x01A2F003, 0x01A3F004, 0x01B1F000,
                                            0x0114F000, 0x0111F001, 0x01B1F000, 0x0115F000};
  EXPECT_EQ(words(code), expected) << listing(code.words());
}

TEST(TemplateEmission, CallSiteWithoutRecordWordsHasNoPatchCode) {
  StaticSymbols symbols = kSymbols;
  // Without record words no patch code is emitted, so the patch symbol can be absent.
  symbols.erase("veltra_static_template_patch");
  auto plan = plan_with({}, 0);
  plan.transition_patches.resize(3);  // with the transition back to the first record
  TileCode code;
  const std::size_t head = emit_static_template_call_site(code, symbols, plan, kBase);
  const std::vector<std::uint32_t> expected{0x22BBFFE0, 0x19470000, 0x19570000, 0x19600000, 0x19700000,
                                            0x4FB4F000, 0x4FB5F001, 0x4FB6F002, 0x4FB7F003, 0x19200002,
                                            0x4FB2F004, 0x19270100, 0x4FB2F005, 0x18900000, 0x01B2F004,
                                            0x2222FFFF, 0x4FB2F004, 0x13218014,   // HEAD; brz $2, EXIT
                                            0x19060034, 0x43000000, 0x22BB0020};  // jump HEAD; EXIT
  EXPECT_EQ(words(code), expected) << listing(code.words());
  // head is word 13, the loop head that the closing jump returns to.
  EXPECT_EQ(head, 13u);
}

TEST(TemplateEmission, BasesLoadedInASkippedSenderPatchAreReloaded) {
  StaticTemplateStep::Exchange exchange;
  exchange.patch_value = Value::record(0);    // first segment
  exchange.patch_address = Value::record(3);  // second segment, loaded only when the patch runs
  exchange.plan_address = Value::record(4);   // second segment again, after the skip target
  exchange.barrier = Value::immediate(1);
  // The patch code can be skipped at run time, so a base first loaded inside it must be loaded
  // again after the skip target.
  exchange.has_patch = 1;
  TileCode code;
  body(code, plan_with({{exchange}}, 5));
  const auto w = words(code);
  // The base load word therefore appears twice.
  EXPECT_EQ(std::count(w.begin(), w.end(), 0x01B9F001u), 2) << listing(code.words());
}

TEST(TemplateEmission, ReturnPointCountsTheLongSetziForm) {
  TileCode code;
  // With base 0xFFFF8 the return point is the word after the setzi and the br; with the three-word
  // setzi that is 0xFFFF8 + 4 × 4 = 0x100008.
  emit_return_point(code, 10, ContiguousCode{0xFFFF8});
  // Word 2 would be 0x100000, which needs the three-word form; the br follows it.
  EXPECT_EQ(words(code), setzi_words(10, 0x100008));
}

TEST(TemplateEmission, PatchesOfOneTransition) {
  TileCode code;
  const std::vector<RecordSegment> segments{{0, 3}, {3, 5}};
  emit_template_patches(code, kSymbols, segments, 3);
  const std::vector<std::uint32_t> expected{0x01B2F005, 0x0123F000, 0x22220004, 0x4FB2F005,
                                            0x19700000, 0x18900C03, 0x19700001, 0x18900C03};
  EXPECT_EQ(words(code), expected) << listing(code.words());
}

}  // namespace
}  // namespace ipu_runtime::static_codegen::test

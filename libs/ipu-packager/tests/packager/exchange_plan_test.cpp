/*
 * Checks how plan_tile_exchange lays out one tile's exchange programs from the plan area base at
 * 0x58000. Each distinct word sequence, cut after its first return word, is stored once at an
 * 8-byte boundary, and plan_addresses gives each exchange step its stored address in program
 * order. Template regions let the instances of a phase range share one stored program through a
 * sender patch or a padded slot. The compact flag appends a run table after the plans, and kernel
 * symbols are collected alongside.
 */
#include "ipu_runtime/packager/exchange_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

#include "exchange_plan_fixture.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using packager_test::kReturn;
using packager_test::plan;
using packager_test::ProgramBuilder;
using packager_test::region;
using packager_test::send_word;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives count words in all: count - 1 rising values from seed, then the return word, so words(9,
// s) is 36 bytes.
std::vector<std::uint32_t> words(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 1 < count; ++i) out.push_back(seed + static_cast<std::uint32_t>(i));
  out.push_back(kReturn);
  return out;
}

TEST(ExchangePlan, TileWithoutExchangesHasAnEmptyArea) {
  ProgramBuilder b;
  b.compute(0, "gelu_f16");
  const TileExchangePlans plans = plan(b.program);
  EXPECT_THAT(plans.plan_addresses, IsEmpty());
  EXPECT_THAT(plans.plans, IsEmpty());
  // With no plans, plan_end stays at the area base.
  EXPECT_EQ(plans.plan_end, 0x58000u);
  // Kernel names gain the veltra_ prefix.
  EXPECT_THAT(plans.kernel_symbols, ElementsAre("veltra_gelu_f16"));
}

TEST(ExchangePlan, ProgramsAreStoredOnceOnEightByteBoundaries) {
  ProgramBuilder b;
  b.exchange(0, words(9, 0x100)).exchange(1, words(3, 0x200)).exchange(2, words(9, 0x100));
  b.exchange(3, words(5, 0x300));
  const TileExchangePlans plans = plan(b.program);
  // words(9) is 0x24 bytes, so the second plan starts at the next 8-byte boundary, 0x58028. Its 12
  // bytes end at 0x58034, which rounds up to 0x58038. The third step repeats the first and reuses
  // 0x58000.
  EXPECT_THAT(plans.plan_addresses, ElementsAre(0x58000, 0x58028, 0x58000, 0x58038));
  ASSERT_EQ(plans.plans.size(), 3u);
  EXPECT_EQ(plans.plans[0], (StoredExchangePlan{0x58000, words(9, 0x100)}));
  EXPECT_EQ(plans.plans[1].address, 0x58028u);
  EXPECT_EQ(plans.plans[2].address, 0x58038u);
  // plan_end is not rounded: 0x58038 + 5 * 4 = 0x5804c.
  EXPECT_EQ(plans.plan_end, 0x5804cu);
}

TEST(ExchangePlan, WordsAfterTheFirstReturnAreNeverStored) {
  ProgramBuilder b;
  b.exchange(0, {1, 2, kReturn, 0, 0, kReturn}).exchange(1, {1, 2, kReturn, 7});
  const TileExchangePlans plans = plan(b.program);
  // Both cut sequences are 1, 2, return, so they share one 12-byte program and plan_end is
  // 0x5800c.
  EXPECT_THAT(plans.plan_addresses, ElementsAre(0x58000, 0x58000));
  ASSERT_EQ(plans.plans.size(), 1u);
  EXPECT_THAT(plans.plans[0].words, ElementsAre(1, 2, kReturn));
  EXPECT_EQ(plans.plan_end, 0x5800cu);
}

TEST(ExchangePlan, KernelSymbolsAreSortedAndUnique) {
  ProgramBuilder b;
  b.compute(0, "layer_norm_f16")
      .compute(1, "add_f16")
      .compute(2, "layer_norm_f16")
      .compute(3, "layer_norm_f16");
  // Four calls of two kernels give two sorted symbols.
  EXPECT_THAT(plan(b.program).kernel_symbols, ElementsAre("veltra_add_f16", "veltra_layer_norm_f16"));
}

// Two instances of phases {exchange, compute}: phases 0..2 and 2..4.
ProgramBuilder two_instances(std::vector<std::uint32_t> first, std::vector<std::uint32_t> second) {
  ProgramBuilder b;
  b.exchange(0, std::move(first)).compute(1, "add_f16");
  b.exchange(2, std::move(second)).compute(3, "add_f16");
  return b;
}

TEST(ExchangePlan, InstancesDifferingOnlyInTheSenderShareOneProgram) {
  ProgramBuilder b =
      two_instances({0x11, send_word(0x1234), 0x22, kReturn}, {0x11, send_word(0x5678), 0x22, kReturn});
  // The region's two instances are phases 0..2 and 2..4, each with one exchange and one compute.
  const TileExchangePlans plans = plan(b.program, {region("layer", {{0, 2}, {2, 4}})});
  EXPECT_THAT(plans.plan_addresses, ElementsAre(0x58000, 0x58000));
  ASSERT_EQ(plans.plans.size(), 1u);
  // The stored program has the sender's address field cleared.
  EXPECT_THAT(plans.plans[0].words, ElementsAre(0x11, send_word(0x1234) & 0x7fe00007u, 0x22, kReturn));
  ASSERT_EQ(plans.template_plans.size(), 1u);
  const auto& step =
      std::get<static_codegen::StaticTemplateStep::Exchange>(plans.template_plans[0].steps[0].step);
  // The patch targets word index 1, the send word whose address each instance supplies.
  EXPECT_EQ(step.has_patch, 1);
  EXPECT_EQ(step.patch_word, 1);
  EXPECT_THAT(plans.kernel_symbols, ElementsAre("veltra_add_f16"));
}

TEST(ExchangePlan, VaryingPositionGetsOnePaddedSlotThatSteadyStepsDoNotShare) {
  // The receive word differs, so the position varies; the second instance is longer.
  ProgramBuilder b = two_instances({0x11, 0x21, kReturn}, {0x11, 0x22, 0x33, 0x44, kReturn});
  // Outside the template, the same words as the first instance's.
  b.exchange(4, {0x11, 0x21, kReturn});
  const TileExchangePlans plans = plan(b.program, {region("layer", {{0, 2}, {2, 4}})});
  // The template slot is padded to the longest instance, 5 words or 20 bytes, so the steady plan
  // starts at 0x58018 and ends at 0x58024.
  EXPECT_THAT(plans.plan_addresses, ElementsAre(0x58000, 0x58000, 0x58018));
  ASSERT_EQ(plans.plans.size(), 2u);
  EXPECT_THAT(plans.plans[0].words, ElementsAre(0x11, 0x21, kReturn, 0, 0));
  // The steady step gets its own copy even though its words equal the first instance's.
  EXPECT_THAT(plans.plans[1].words, ElementsAre(0x11, 0x21, kReturn));
  EXPECT_EQ(plans.plan_end, 0x58024u);
}

TEST(ExchangePlan, SenderPatchesOnlyCoverStoredWords) {
  // A send word after the return word is never stored, so it is not patched
  // either: the instances keep their own (equal) programs unchanged.
  ProgramBuilder after = two_instances({0x11, kReturn, send_word(1)}, {0x11, kReturn, send_word(2)});
  const TileExchangePlans plans = plan(after.program, {region("layer", {{0, 2}, {2, 4}})});
  ASSERT_EQ(plans.plans.size(), 1u);
  EXPECT_THAT(plans.plans[0].words, ElementsAre(0x11, kReturn));
  const auto& step = std::get<static_codegen::StaticTemplateStep::Exchange>(plans.template_plans[0].steps[0].step);
  // Equal stored programs need no patch.
  EXPECT_EQ(step.has_patch, 0);

  // A send word beyond index 0xffff cannot be named by a patch.
  std::vector<std::uint32_t> long_program(0x10000, 0x11);
  long_program.push_back(send_word(1));
  long_program.push_back(kReturn);
  ProgramBuilder wide = two_instances(long_program, long_program);
  // The send word sits at index 0x10000, one past what a 16-bit patch index holds, so the
  // narrowing throws.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              plan(wide.program, {region("layer", {{0, 2}, {2, 4}})});
            }),
            "out of range integral type conversion attempted");
}

TEST(ExchangePlan, InstanceMissingAnExchangeIsIncomplete) {
  ProgramBuilder b;
  // The first instance has two exchanges in phase 0, the second only one.
  b.exchange(0, words(3, 1)).exchange(0, words(3, 2)).compute(1, "add_f16");
  b.exchange(2, words(3, 1)).compute(3, "add_f16");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              plan(b.program, {region("layer", {{0, 2}, {2, 4}})});
            }),
            "template exchange sequence is incomplete");
}

TEST(ExchangePlan, CompactRunTablesFollowThePlans) {
  ProgramBuilder b;
  for (std::size_t phase = 0; phase < 6; phase += 2)
    b.exchange(phase, {0x11, kReturn}).compute(phase + 1, "add_f16");
  const TileExchangePlans without = plan(b.program, {}, false);
  EXPECT_THAT(without.compact_runs, IsEmpty());
  EXPECT_EQ(without.plan_end, 0x58008u);
  const TileExchangePlans with = plan(b.program, {}, true);
  ASSERT_EQ(with.compact_runs.size(), 1u);
  EXPECT_EQ(with.compact_runs[0].pairs, 3u);
  EXPECT_EQ(with.compact_runs[0].table_address, 0x58008u);
  // The single run of 3 pairs puts its table at the old plan_end, 0x58008, and adds 0xc bytes,
  // four per pair.
  EXPECT_EQ(with.plan_end, 0x58014u);
}

}  // namespace
}  // namespace ipu_runtime

/*
 * Checks plan_exchange_compute_runs, which turns a stretch of exchange/compute pairs that repeat
 * one two-input kernel call into a table of plan addresses, one per exchange. It also checks the
 * call emit_exchange_compute_run writes and the code size step_code_size counts for it. The helper
 * plan passes true for the flag DisabledPlansNothing turns off, and a default table start. The
 * cases cover the table's words and bytes, stretches that must stay plain, excluded template
 * phases, resuming after a run, plan address errors, table address overflow and symbol lookup
 * before any word is written.
 */
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/step_code_size.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::LoweredTileProgram;
using ipu_compiler::LoweredTileStep;
using test::active_exchange;
using test::compute_step;
using test::error_text;
using test::idle_exchange;
using test::idle_marker;
using test::listing;

// The accumulation both runs below repeat: out 0x62000 from 0x60000 and 0x61000.
LoweredTileStep accumulate(std::size_t phase) {
  // Same kernel, inputs and output at each phase, so consecutive accumulates can share one run.
  return compute_step(phase, "accumulate_f16", {0x60000, 0x61000}, 0x62000);
}

LoweredTileProgram program_of(std::vector<LoweredTileStep> steps) { return {std::move(steps), 7}; }

// Exchange, accumulate, three times; the middle exchange runs the idle program.
LoweredTileProgram three_pairs() {
  return program_of({active_exchange(0), accumulate(1), idle_exchange(2), accumulate(3), active_exchange(4),
                     accumulate(5)});
}

// One plan address per exchange of three_pairs, in step order.
const std::vector<std::uint32_t> kThreePlans{0x58000, 0x58100, 0x58200};

// Defaults: table at 0x58400 and no excluded phases.
ExchangeComputeRuns plan(const LoweredTileProgram& program, const std::vector<std::uint32_t>& plans,
                         std::uint32_t start = 0x58400, std::vector<PhaseRange> excluded = {}) {
  return plan_exchange_compute_runs(program, plans, start, true, excluded);
}

TEST(ExchangeComputeRuns, ThreePairsBecomeOneTableAndOneCall) {
  const auto program = three_pairs();
  const auto result = plan(program, kThreePlans, 0x58002);
  ASSERT_EQ(result.runs.size(), 1u);
  const ExchangeComputeRun& run = result.runs[0];
  // Active exchanges get bit 0 set, so the idle middle plan stays 0x58100. The table starts at
  // 0x58004, the start 0x58002 rounded up to a word, and its three words end at 0x58010.
  EXPECT_EQ(run, (ExchangeComputeRun{{0x58001, 0x58100, 0x58201}, 0, 3, 0x58004}));
  EXPECT_EQ(result.end_address, 0x58010u);
  // Table words are little-endian: 0x58001 becomes 01 80 05 00.
  EXPECT_EQ(table_bytes(run), (std::vector<std::uint8_t>{0x01, 0x80, 0x05, 0x00, 0x00, 0x81, 0x05, 0x00, 0x01,
                                                         0x82, 0x05, 0x00}));

  const StaticSymbols symbols{{"veltra_accumulate_f16", 0x4D000},
                              {"veltra_static_exchange_compute_run", 0x4C200}};
  TileCode code;
  emit_exchange_compute_run(code, symbols, program.steps, run);
  // The pair count, table address, output, both inputs and kernel address go into $2–$7 before the
  // routine call.
  EXPECT_EQ(disassemble(code.words()),
            "0: setzi $2, 0x3\n"
            "1: setzi $3, 0x58004\n"
            "2: setzi $4, 0x62000\n"
            "3: setzi $5, 0x60000\n"
            "4: setzi $6, 0x61000\n"
            "5: setzi $7, 0x4d000\n"
            "6: call 0x4c200, $9\n");

  // Seven words and three table words in place of the six steps' 20 words.
  const StepCodeSize with_run = step_code_size(program.steps, result.runs);
  const StepCodeSize without = step_code_size(program.steps, {});
  EXPECT_EQ(with_run, (StepCodeSize{0, 0, 0, 0, 28, 3}));
  EXPECT_EQ(without.exchange_bytes + without.compute_bytes, 80u);
  // The size counted for the run must equal the words actually emitted.
  EXPECT_EQ(code.size() * 4, with_run.run_bytes);
}

struct NoRunCase {
  std::string name;
  std::vector<LoweredTileStep> steps;
};

TEST(ExchangeComputeRuns, StretchesThatAreNoRun) {
  // Each stretch differs from a runnable one in one way, and none may give a run or move the table
  // address.
  const std::vector<NoRunCase> cases = {
      {"one pair and an exchange", {active_exchange(0), accumulate(1), active_exchange(2)}},
      {"second call has another output",
       {active_exchange(0), accumulate(1), active_exchange(2),
        compute_step(3, "accumulate_f16", {0x60000, 0x61000}, 0x63000)}},
      {"second call has swapped inputs",
       {active_exchange(0), accumulate(1), active_exchange(2),
        compute_step(3, "accumulate_f16", {0x61000, 0x60000}, 0x62000)}},
      {"second call is another kernel",
       {active_exchange(0), accumulate(1), active_exchange(2),
        compute_step(3, "add_f16", {0x60000, 0x61000}, 0x62000)}},
      {"a scalar argument",
       {active_exchange(0), compute_step(1, "accumulate_f16", {0x60000, 0x61000}, 0x62000, {1}),
        active_exchange(2), compute_step(3, "accumulate_f16", {0x60000, 0x61000}, 0x62000, {1})}},
      {"one input",
       {active_exchange(0), compute_step(1, "copy", {0x60000}, 0x62000), active_exchange(2),
        compute_step(3, "copy", {0x60000}, 0x62000)}},
      {"three inputs",
       {active_exchange(0), compute_step(1, "fma", {0x60000, 0x61000, 0x61100}, 0x62000), active_exchange(2),
        compute_step(3, "fma", {0x60000, 0x61000, 0x61100}, 0x62000)}},
      {"an idle marker between the pairs",
       {active_exchange(0), accumulate(1), idle_marker(2), active_exchange(3), accumulate(4)}},
  };
  for (const NoRunCase& c : cases) {
    std::vector<std::uint32_t> plans;
    for (const auto& step : c.steps) {
      // Every exchange gets an address 0x100 apart, so missing plans cannot be what prevents a
      // run.
      if (as_exchange(step)) plans.push_back(0x58000 + 0x100 * static_cast<std::uint32_t>(plans.size()));
    }
    const auto result = plan(program_of(c.steps), plans);
    EXPECT_TRUE(result.runs.empty()) << c.name;
    EXPECT_EQ(result.end_address, 0x58400u) << c.name;
  }
}

TEST(ExchangeComputeRuns, TemplateInstancePhasesNeitherStartNorExtendARun) {
  // Step 0's exchange lies in an instance: the run starts at step 2.
  auto result = plan(three_pairs(), kThreePlans, 0x58400, {{0, 1}});
  ASSERT_EQ(result.runs.size(), 1u);
  // Only the last two plans remain; 0x58400 is already word aligned.
  EXPECT_EQ(result.runs[0], (ExchangeComputeRun{{0x58100, 0x58201}, 2, 2, 0x58400}));
  // Step 2's exchange lies in an instance: neither side has two pairs.
  result = plan(three_pairs(), kThreePlans, 0x58400, {{2, 3}});
  EXPECT_TRUE(result.runs.empty());
}

TEST(ExchangeComputeRuns, ScanResumesAfterEachRunWithAlignedTables) {
  const auto program = program_of({accumulate(0), active_exchange(1), accumulate(2), active_exchange(3),
                                   accumulate(4), idle_marker(5), idle_exchange(6), accumulate(7),
                                   idle_exchange(8), accumulate(9), idle_exchange(10), accumulate(11)});
  // The idle marker at step 5 ends the first run, and the scan finds three idle pairs from step 6.
  // The first table starts at 0x59004 (0x59001 rounded up); its two words reach 0x5900C, where the
  // second table starts, and three more words reach 0x59018.
  const auto result = plan(program, {0x58000, 0x58100, 0x58200, 0x58300, 0x58400}, 0x59001);
  ASSERT_EQ(result.runs.size(), 2u);
  EXPECT_EQ(result.runs[0], (ExchangeComputeRun{{0x58001, 0x58101}, 1, 2, 0x59004}));
  EXPECT_EQ(result.runs[1], (ExchangeComputeRun{{0x58200, 0x58300, 0x58400}, 6, 3, 0x5900C}));
  EXPECT_EQ(result.end_address, 0x59018u);
}

TEST(ExchangeComputeRuns, DisabledPlansNothing) {
  const std::vector<std::uint32_t> too_many{0x58000, 0x58100, 0x58200, 0x58300};
  // With the flag false the surplus plan goes unchecked and the start address comes back as given,
  // not aligned.
  const auto result = plan_exchange_compute_runs(three_pairs(), too_many, 0x58002, false, {});
  EXPECT_TRUE(result.runs.empty());
  EXPECT_EQ(result.end_address, 0x58002u);
}

TEST(ExchangeComputeRuns, PlanAddressFailures) {
  const std::vector<std::uint32_t> too_many{0x58000, 0x58100, 0x58200, 0x58300};
  // A plan address left over after every exchange is matched fails, even for a program with no
  // steps.
  EXPECT_EQ(error_text<RuntimeError>([&] { plan(three_pairs(), too_many); }),
            "unused exchange plan while finding compact compute runs");
  EXPECT_EQ(error_text<RuntimeError>([&] { plan(program_of({}), {0x58000}); }),
            "unused exchange plan while finding compact compute runs");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              plan(three_pairs(), {0x58000, 0x58100});
            }),
            "compact compute run exchange has no plan address");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              plan(three_pairs(), {0x58000, 0x58102, 0x58200});
            }),
            "exchange plan address is not word aligned");
  // An exchange outside every run needs no plan address here.
  const auto trailing =
      program_of({active_exchange(0), accumulate(1), active_exchange(2), accumulate(3), active_exchange(4)});
  // The last exchange has no compute after it, so it lies outside the run of two pairs and needs
  // no third address.
  EXPECT_EQ(plan(trailing, {0x58000, 0x58100}).runs.size(), 1u);
}

TEST(ExchangeComputeRuns, TableAddressOverflow) {
  // From 0xFFFFFFF4 the end of a three-word table would wrap to 0, and 0xFFFFFFFE wraps when
  // rounded up; from 0xFFFFFFF0 the three words end at 0xFFFFFFFC.
  EXPECT_EQ(error_text<RuntimeError>([&] { plan(three_pairs(), kThreePlans, 0xFFFFFFF4); }),
            "compact exchange/compute run table address overflow");
  EXPECT_EQ(error_text<RuntimeError>([&] { plan(three_pairs(), kThreePlans, 0xFFFFFFFE); }),
            "compact exchange/compute run table address overflow");
  const auto last = plan(three_pairs(), kThreePlans, 0xFFFFFFF0);
  EXPECT_EQ(last.end_address, 0xFFFFFFFCu);
}

// A missing kernel, a missing routine and a routine too far for a call operand all fail, and the
// code still holds only the one word written before.
TEST(ExchangeComputeRuns, EmissionLooksUpSymbolsBeforeWriting) {
  const auto program = three_pairs();
  const ExchangeComputeRun run = plan(program, kThreePlans).runs.at(0);
  const StaticSymbols no_kernel{{"veltra_static_exchange_compute_run", 0x4C200}};
  const StaticSymbols no_routine{{"veltra_accumulate_f16", 0x4D000}};
  const StaticSymbols far_routine{{"veltra_accumulate_f16", 0x4D000},
                                  {"veltra_static_exchange_compute_run", 0x200000}};
  TileCode code;
  code.raw(kExchangeEntryWord);
  EXPECT_EQ(error_text<RuntimeError>([&] { emit_exchange_compute_run(code, no_kernel, program.steps, run); }),
            "static runtime has no veltra_accumulate_f16 symbol");
  EXPECT_EQ(
      error_text<RuntimeError>([&] { emit_exchange_compute_run(code, no_routine, program.steps, run); }),
      "static runtime has no veltra_static_exchange_compute_run symbol");
  EXPECT_EQ(test::schedule_reason([&] { emit_exchange_compute_run(code, far_routine, program.steps, run); }),
            "call operand");
  EXPECT_EQ(code.size(), 1u) << listing(code.words());
}

}  // namespace
}  // namespace ipu_runtime::static_codegen

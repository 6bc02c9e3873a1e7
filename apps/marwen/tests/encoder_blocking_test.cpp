/*
 * Tests the encoder row-block search and its placement refinement by driving them through step
 * callbacks instead of a real model. Tuning variants and candidate row blocks set up the search
 * space, and next_row_block picks a smaller block from a slack deficit. run_tuning_passes and
 * run_refinement_passes repeat optimise-and-compare until the template signature stops changing or
 * repeats. search_encoder_blocking walks row blocks and tunings until a candidate fits. A scripted
 * template fixes each pass's signature and slack in advance, and a log capture checks the emitted
 * events and the stop messages.
 */
#include "marwen/encoder_blocking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipu_common/log.hpp"
#include "marwen/placement_refinement.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

namespace log = ipu_common::log;
using Signature = std::vector<std::uint16_t>;

// A default tuning leaves gemm_output_block_columns at 0, which counts as unset, so
// tuning_variants returns it followed by 64 and then 32 columns, in that order; a tuning that
// already sets the columns comes back alone.
TEST(EncoderBlockingPlan, TuningVariantsAddOutputBlocksOnlyWhenUnset) {
  SiglipEncoderTuning automatic;
  const auto three = tuning_variants(automatic);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].gemm_output_block_columns, 0);
  EXPECT_EQ(three[1].gemm_output_block_columns, 64);
  EXPECT_EQ(three[2].gemm_output_block_columns, 32);
  SiglipEncoderTuning fixed;
  fixed.gemm_output_block_columns = 64;
  EXPECT_EQ(tuning_variants(fixed), std::vector<SiglipEncoderTuning>{fixed});
}

TEST(EncoderBlockingPlan, CandidateRowBlocksHoldTheDefaultUnlessExplicit) {
  RunSizes sizes{.sequence_length = 729, .batch_size = 1, .rows = 729, .hidden_size = 1152};
  const auto candidates = candidate_row_blocks(sizes, 57, std::nullopt);
  EXPECT_TRUE(candidates.contains(57));
  EXPECT_GT(candidates.size(), 1u);
  // An explicit row block yields no candidates, and the search then tries only that block, as the
  // explicit-row-block test below shows with an empty set.
  EXPECT_TRUE(candidate_row_blocks(sizes, 57, 32).empty());
}

TEST(EncoderBlockingPlan, NextRowBlockScalesByTheDeficit) {
  struct Case {
    const char* name;
    std::uint16_t r;
    std::set<std::uint16_t> candidates;
    std::uint64_t headroom;
    std::int64_t slack;
    std::optional<std::uint16_t> next;
  };
  // Each case asks for a row block smaller than r, given the largest transient headroom and a
  // negative minimum slack. In the first, 64 rows with 10000 bytes of headroom and 2500 bytes
  // short expect 48, three quarters of 64. When that target is absent, the largest candidate at
  // most the target wins; failing that, the largest below r. The int64 minimum still yields a
  // block, 8, and nothing comes back when no candidate is below r.
  const std::vector<Case> cases = {
      {"target 48", 64, {16, 32, 48, 56, 64}, 10000, -2500, 48},
      {"largest at most the target", 64, {16, 40, 56, 64}, 10000, -2500, 40},
      {"else the largest below r", 64, {56, 64}, 10000, -2500, 56},
      {"headroom 0 counts as 1", 64, {16, 63, 64}, 0, -5, 63},
      {"deficit beyond headroom: ceil(r / T)", 64, {4, 8, 64}, 10, -50, 4},
      {"smallest slack value", 64, {8, 64}, 10, std::numeric_limits<std::int64_t>::min(), 8},
      {"nothing smaller", 16, {16, 32}, 100, -10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_row_block(c.r, c.candidates, c.headroom, c.slack), c.next) << c.name;
  }
}

// A template whose signature follows a script: each optimisation moves to
// the next entry.
struct ScriptedTemplate {
  // Signatures the template reports in turn, read through at().
  std::vector<Signature> script;
  // Index of the current script entry; the restore callback from refinement_of's snapshot resets
  // it.
  std::size_t at = 0;
  // Counts probe builds made through passes_of.
  int probes = 0;
  int optimisations = 0;
  Signature signature() const { return script.at(at); }
  // The slack each script entry's pass returns; without it, {at - 2, 5}.
  std::vector<std::vector<std::int64_t>> slacks = {};
  // Advances to the next entry but stays on the last one, so a script ending in a repeated
  // signature converges. The slack returned is that of the entry reached: a one-entry script stays
  // at 0 and gets the default {-2, 5}.
  std::vector<std::int64_t> optimise() {
    ++optimisations;
    if (at + 1 < script.size()) ++at;
    if (!slacks.empty()) return slacks.at(at);
    return {static_cast<std::int64_t>(at) - 2, 5};
  }
};

// Wires tuning-pass steps to a scripted template; every probe build returns the same per-tile
// slack {-7, -1, 3}.
TuningPassSteps passes_of(ScriptedTemplate& t) {
  return {.build_probe =
              [&t](bool) {
                ++t.probes;
                return std::vector<std::int64_t>{-7, -1, 3};
              },
          .optimise = [&t] { return t.optimise(); },
          .signature = [&t] { return t.signature(); }};
}

TEST(TuningPasses, StopOnConvergenceOrOnARepeatedSignature) {
  ScriptedTemplate unchanged{{{1}}};
  TuningPassOutcome once = run_tuning_passes(passes_of(unchanged));
  EXPECT_EQ(once.passes, 1u);
  // The statistics hold the minimum slack and the count of negative entries: the probe's {-7, -1,
  // 3} gives {-7, 2}, and the pass's {-2, 5} gives {-2, 1}.
  EXPECT_EQ(once.initial, (SlackStatistics{-7, 2}));
  EXPECT_EQ(once.optimized, (SlackStatistics{-2, 1}));

  ScriptedTemplate converging{{{1}, {2}, {3}, {3}}};
  // {1}, {2}, {3}, {3}: the third optimisation leaves the signature unchanged, which is
  // convergence after three passes.
  EXPECT_EQ(run_tuning_passes(passes_of(converging)).passes, 3u);
  EXPECT_EQ(converging.probes, converging.optimisations);  // one probe per optimisation

  // A, B, A: the search ends this tuning's refinement without an error.
  ScriptedTemplate cycling{{{1}, {2}, {1}, {2}}};
  const TuningPassOutcome cycle = run_tuning_passes(passes_of(cycling));
  // The second optimisation returns to the already seen {1}, so the loop stops after two passes.
  // The slack reported is entry 2's {0, 5}: minimum 0 and nothing negative.
  EXPECT_EQ(cycle.passes, 2u);
  EXPECT_EQ(cycle.optimized, (SlackStatistics{0, 0}));
}

// Builds refinement steps over a scripted template, with fresh tracking whether the probe still
// matches the template. optimise requires fresh and clears it when the signature changes; rebuild
// sets it again. snapshot captures the current script index and returns a callback that puts it
// back, which lets a cycle's best placement be restored.
RefinementSteps refinement_of(ScriptedTemplate& t, int& rebuilds, bool& fresh) {
  return {.optimise =
              [&] {
                EXPECT_TRUE(fresh) << "optimised a probe built from another rotation";
                auto slack = t.optimise();
                // A pass that moved to a new signature leaves the probe stale until the next
                // rebuild.
                fresh = t.at == 0 || t.script[t.at] == t.script[t.at - 1];
                return slack;
              },
          .signature = [&t] { return t.signature(); },
          .rebuild =
              [&] {
                ++rebuilds;
                fresh = true;
              },
          .probe_matches_template = [&fresh] { return fresh; },
          .snapshot = [&t]() -> std::function<void()> {
            return [&t, at = t.at] { t.at = at; };
          }};
}

TEST(RefinementPasses, ACycleWithoutAFittingPlacementStopsTheRunWhereTheSearchWentOn) {
  log::ScopedCapture capture;
  int rebuilds = 0;
  bool fresh = true;
  // A, B, A: both placements overcommit tiles.
  ScriptedTemplate cycling{{{1}, {2}, {1}, {2}}, 0, 0, 0, {{0}, {-8, 4}, {-1, 9}, {0}}};
  EXPECT_EQ(test::stop_text([&] { run_refinement_passes(refinement_of(cycling, rebuilds, fresh)); }),
            "suffix-aware repeated placement entered a rotation cycle");
  // Only the rebuild after the first change happens; the cycle stops the run before another.
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(capture.find("kept the best placement of a suffix-aware rotation cycle").empty());
}

TEST(RefinementPasses, ACycleKeepsItsBestFittingPlacementAndGoesOn) {
  struct Case {
    const char* name;
    std::vector<Signature> script;
    std::vector<std::vector<std::int64_t>> slacks;
    Signature kept;
    SlackStatistics statistics;
    std::uint64_t cycle_length;
  };
  // In the second case B gives {300, 0}, C gives {-16, 1} and A gives {100, 0}. B beats A on
  // minimum slack, so the index is put back to 1, and the cycle B, C, A has length 3.
  const std::vector<Case> cases = {
      // A, B, A with both fitting (the small model's case): A, now held,
      // has the larger minimum slack.
      {"two fitting placements", {{1}, {2}, {1}}, {{0}, {0, 64}, {128, 256}}, {1}, {128, 0}, 2},
      // A, B, C, A: B is put back; C overcommits, A fits with less slack.
      {"an earlier placement is put back",
       {{1}, {2}, {3}, {1}},
       {{0}, {300, 900}, {-16, 4000}, {100}},
       {2},
       {300, 0},
       3},
      // Fewest overcommitted tiles first: only B fits.
      {"a fitting one among overcommitted ones", {{1}, {2}, {1}}, {{0}, {5}, {-1, 1000}}, {2}, {5, 0}, 2},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    int rebuilds = 0;
    bool fresh = true;
    // Script, index 0, no probes or optimisations yet, then the per-entry slacks.
    ScriptedTemplate cycling{c.script, 0, 0, 0, c.slacks};
    EXPECT_EQ(run_refinement_passes(refinement_of(cycling, rebuilds, fresh)), c.statistics) << c.name;
    // The template ends on the kept placement's signature, whether that is the last one reached or
    // a restored one.
    EXPECT_EQ(cycling.signature(), c.kept) << c.name;
    const auto kept = capture.find("kept the best placement of a suffix-aware rotation cycle");
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(std::get<std::uint64_t>(*kept[0].field("cycle_length")), c.cycle_length) << c.name;
    EXPECT_EQ(std::get<std::int64_t>(*kept[0].field("minimum_slack")), c.statistics.minimum_slack) << c.name;
    const auto optimized = capture.find("optimized repeated placement against suffix memory pressure");
    ASSERT_EQ(optimized.size(), 1u) << c.name;
    EXPECT_EQ(std::get<std::int64_t>(*optimized[0].field("optimized_minimum_slack")),
              c.statistics.minimum_slack)
        << c.name;
  }
}

TEST(RefinementPasses, RebuildOnlyAfterAChangeAndBeforeEveryOptimisation) {
  log::ScopedCapture capture;
  int rebuilds = 0;
  bool fresh = true;
  ScriptedTemplate unchanged{{{4}}};
  // A one-entry script converges on the first pass, and the probe matched from the start, so
  // nothing is rebuilt.
  EXPECT_EQ(run_refinement_passes(refinement_of(unchanged, rebuilds, fresh)), (SlackStatistics{-2, 1}));
  EXPECT_EQ(rebuilds, 0);
  EXPECT_EQ(unchanged.optimisations, 1);

  ScriptedTemplate converging{{{1}, {2}, {2}}};
  fresh = false;  // a probe built before the template changed
  run_refinement_passes(refinement_of(converging, rebuilds, fresh));
  EXPECT_EQ(rebuilds, 2);  // the stale probe, then the change
  const auto events = capture.find("optimized repeated placement against suffix memory pressure");
  // The capture spans both runs, with one event each. The second run's final pass returns {0, 5},
  // whose minimum is 0.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(*events[1].field("optimized_minimum_slack")), 0);
}

// Builds a candidate whose optimized statistics are {slack, overcommitted}. The default headroom
// of 10000 means a 2500-byte deficit at 64 rows points next to 48, as in the next-row-block cases.
EncoderBlockingCandidate candidate(std::uint16_t r, std::int64_t slack, std::uint64_t overcommitted,
                                   std::uint64_t headroom = 10000) {
  EncoderBlockingCandidate c;
  c.row_block = r;
  c.maximum_transient_headroom = headroom;
  c.optimized = {slack, overcommitted};
  return c;
}

TEST(EncoderBlockingSearch, AcceptsTheFirstFittingCandidateAtOnce) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> evaluated;
  BlockingSearchSteps steps{
      .embed = [](std::uint16_t) { return PatchEmbeddingPlan{}; },
      .evaluate =
          [&](const PatchEmbeddingPlan&, std::uint16_t r, const SiglipEncoderTuning& t) {
            evaluated.emplace_back(r, t.gemm_output_block_columns);
            // Every tuning at 64 is overcommitted, so all three are tried before the search moves
            // on to 48.
            if (r == 64) return candidate(r, -2500, 3);
            // At 48, the unset-columns tuning fails to build and is logged as rejected. The
            // 64-column tuning then fits and ends the search, so 32 is never tried.
            if (t.gemm_output_block_columns == 0) throw std::runtime_error("does not fit");
            return candidate(r, 100, 0);
          }};
  log::ScopedCapture capture;
  const auto choice =
      search_encoder_blocking({64, {16, 32, 48, 64}, tuning_variants(SiglipEncoderTuning{})}, steps);
  EXPECT_EQ(choice.row_block, 48);
  EXPECT_EQ(choice.tuning.gemm_output_block_columns, 64);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected{
      {64, 0}, {64, 64}, {64, 32}, {48, 0}, {48, 64}};
  EXPECT_EQ(evaluated, expected);
  const auto rejected = capture.find("rejected infeasible encoder blocking");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*rejected[0].field("error")), "does not fit");
  // Only the four built candidates log an evaluation; the rejected build does not.
  EXPECT_EQ(capture.find("evaluated repeated-block placement").size(), 4u);
}

TEST(EncoderBlockingSearch, ExplicitRowBlockTriesOneAndReportsTheBestSlack) {
  int embeds = 0;
  BlockingSearchSteps steps{.embed =
                                [&](std::uint16_t) {
                                  ++embeds;
                                  return PatchEmbeddingPlan{};
                                },
                            .evaluate =
                                [](const PatchEmbeddingPlan&, std::uint16_t r, const SiglipEncoderTuning& t) {
                                  // Slack falls as blocks widen: -100, -164 and -132 for columns
                                  // 0, 64 and 32, so the best reported is -100.
                                  return candidate(r, -100 - t.gemm_output_block_columns, 2);
                                }};
  EXPECT_EQ(test::stop_text([&] {
              // An empty candidate set limits the search to the given row block 40, which is
              // embedded once.
              search_encoder_blocking({40, {}, tuning_variants({})}, steps);
            }),
            "no encoder blocking candidate fits repeated resident and transient storage; best minimum slack "
            "-100 bytes");
  EXPECT_EQ(embeds, 1);

  // Every tuning fails: the stop tells the first failure's cause too.
  int failures = 0;
  steps.evaluate = [&](const PatchEmbeddingPlan&, std::uint16_t,
                       const SiglipEncoderTuning& t) -> EncoderBlockingCandidate {
    throw std::runtime_error(++failures == 1 ? "bad shape " + std::to_string(t.gemm_output_block_columns)
                                             : "later");
  };
  // No candidate is built, so the best slack stays at the int64 minimum, and the message counts
  // the failures and quotes the first.
  EXPECT_EQ(test::stop_text([&] {
              search_encoder_blocking({64, {16, 64}, tuning_variants({})}, steps);
            }),
            "no encoder blocking candidate fits repeated resident and transient storage; best minimum slack "
            "-9223372036854775808 bytes; 3 of 3 candidates could not be built, the first (row block 64, "
            "output block columns 0: bad shape 0)");
  EXPECT_EQ(embeds, 2);  // every tuning of 64 failed: no smaller row block
}

TEST(EncoderBlockingSearch, SomeRejectedOthersOvercommittedTellsTheFirstRejection) {
  BlockingSearchSteps steps{
      .embed = [](std::uint16_t) { return PatchEmbeddingPlan{}; },
      .evaluate = [](const PatchEmbeddingPlan&, std::uint16_t r,
                     const SiglipEncoderTuning& t) -> EncoderBlockingCandidate {
        // Two of the three tunings build, at -7 with one overcommitted tile. The stop names both
        // the best slack and the rejected 32-column build.
        if (t.gemm_output_block_columns == 32) throw std::runtime_error("no 32");
        return candidate(r, -7, 1);
      }};
  EXPECT_EQ(test::stop_text([&] {
              search_encoder_blocking({40, {}, tuning_variants({})}, steps);
            }),
            "no encoder blocking candidate fits repeated resident and transient storage; best minimum slack "
            "-7 bytes; 1 of 3 candidates could not be built, the first (row block 40, output block columns "
            "32: no 32)");
}

TEST(PlacementEvents, StaticRuntimePressureDividesBy1472) {
  log::ScopedCapture capture;
  // The per-tile bytes 4416, 0 and 10304 sum to 14720, and mean_bytes is that sum divided by 1472,
  // giving 10, not the mean over the three entries. Minimum and maximum come from the entries, and
  // the slack field comes from the statistics.
  log_static_runtime_pressure(std::vector<std::uint64_t>{1472 * 3, 0, 1472 * 7}, {-5, 2});
  // Empty input still logs an event, with mean 0.
  log_static_runtime_pressure({}, {});
  const auto events = capture.find("measured representative per-tile static runtime pressure");
  ASSERT_EQ(events.size(), 2u);
  const auto u = [](const log::Event& e, const char* f) { return std::get<std::uint64_t>(*e.field(f)); };
  EXPECT_EQ(u(events[0], "minimum_bytes"), 0u);
  EXPECT_EQ(u(events[0], "maximum_bytes"), 1472u * 7);
  EXPECT_EQ(u(events[0], "mean_bytes"), 10u);
  EXPECT_EQ(std::get<std::int64_t>(*events[0].field("optimized_minimum_slack")), -5);
  EXPECT_EQ(u(events[1], "mean_bytes"), 0u);
}

TEST(PlacementEvents, OvercommittedPlacementOnlyWarnsAndLogsThePolicy) {
  EncoderConfiguration configuration;
  configuration.memory_policy =
      ipu_compiler::MemoryPolicy::ipu21(0x58000, 0xE7BB0, {ipu_compiler::Ipu21SramElement::OrdinaryHigh},
                                        {ipu_compiler::Ipu21SramElement::OrdinaryLow});
  configuration.precisions = {SiglipEncoderPrecision{}};
  configuration.resident_f16_prefix = 27;
  EncoderBlockingChoice choice;
  choice.row_block = 48;
  choice.candidate.optimized = {-4096, 3};
  EncoderProbeSettings settings;  // n = 1: nothing is refined
  log::ScopedCapture capture;
  // Negative slack with three overcommitted tiles only logs a warning. The call returns normally
  // and still logs the configured tile-memory policy.
  finish_encoder_placement(choice, configuration, settings, {});
  const auto warned = capture.find(
      "conservative repeated-placement estimate remains overcommitted; deferring to exact package placement");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(std::get<std::int64_t>(*warned[0].field("minimum_slack")), -4096);
  EXPECT_EQ(std::get<std::uint64_t>(*warned[0].field("overcommitted_tiles")), 3u);
  const auto configured = capture.find("configured encoder tile-memory policy");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*configured[0].field("resident")),
            "[SramRegion { start: 557056, end: 949168, top_down: true }]");
  EXPECT_EQ(std::get<std::string>(*configured[0].field("precision")),
            "SiglipEncoderPrecision { qkv: F16, attention_output: F16, mlp_up: F16, mlp_down: F16 }");
  // The configured event carries the chosen row block 48 and the resident f16 prefix 27.
  EXPECT_EQ(std::get<std::uint64_t>(*configured[0].field("row_block_dimension")), 48u);
  EXPECT_EQ(std::get<std::uint64_t>(*configured[0].field("resident_f16_layers")), 27u);
}

}  // namespace
}  // namespace marwen

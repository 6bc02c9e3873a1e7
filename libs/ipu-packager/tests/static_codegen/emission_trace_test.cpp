// The same tile program emitted plainly, with compact exchange/compute runs
// and with templates must make the same calls with the same registers and
// exchange plan words, as the control-code interpreter records them.
#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "control_interpreter.hpp"
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"
#include "ipu_runtime/static_codegen/template_compaction.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"
#include "template_fixture.hpp"

namespace ipu_runtime::static_codegen::test {
namespace {

// The interpreter names call targets through these addresses, so a plan stored at one of them
// would be taken for a routine or kernel rather than recorded as a plan.
StaticSymbols trace_symbols() {
  return {{"veltra_static_worker_barrier", 0x3000},
          {"veltra_static_repeat_call", 0x3004},
          {"veltra_static_host_run", 0x3008},
          {"veltra_static_template_patch", 0x300C},
          {"veltra_static_exchange_compute_run", 0x3010},
          {"veltra_static_sample_cycle", 0x3014},
          {"veltra_static_sample_cycle_next", 0x3018},
          {"veltra_static_complete", 0x301C},
          {"veltra_gemm", 0x2000},
          {"veltra_add", 0x2004},
          {"veltra_gelu", 0x2008},
          {"veltra_acc", 0x200C},
          {"veltra_gemm_block_0", 0x2100},
          {"veltra_gemm_block_1", 0x2104},
          {"veltra_gemm_block_2", 0x2108},
          {"veltra_gemm_block_3", 0x210C},
          {"veltra_gemm_block_4", 0x2110},
          {"veltra_gemm_block_5", 0x2114}};
}

// Registers read from $2 on by each kernel; all six gemm blocks read six. A kernel missing here
// makes the interpreter stop.
std::map<std::string, unsigned> kernel_registers() {
  std::map<std::string, unsigned> out{
      {"veltra_gemm", 4}, {"veltra_add", 3}, {"veltra_gelu", 2}, {"veltra_acc", 3}};
  for (int k = 0; k < 6; ++k) out["veltra_gemm_block_" + std::to_string(k)] = 6;
  return out;
}

// One emission of a tile and the memory it runs against.
struct TraceRun {
  const ipu_compiler::LoweredTileProgram* program = nullptr;
  std::span<const std::uint32_t> plans;
  std::span<const ExchangeComputeRun> runs;
  std::span<const StaticTemplatePlan> templates;
  HostPhaseEntries host;
  const ProfileCode* profile = nullptr;
  // Passed to emit; the expected event counts below scale with it.
  std::uint32_t invocations = 2;
  // Plan words by address as stored before the run.
  std::map<std::uint32_t, std::vector<std::uint32_t>> plan_words;
  // Places object i at 0x60000 + 0x4000 × i instead of contiguously.
  bool spread = false;

  // Emits once contiguously at 0x60000. When spread, it gives each object its own 0x4000 window
  // and emits again with that layout, so the code matches its placement. It then loads code, plan
  // words, run tables and templates into a fresh interpreter and returns the events.
  std::vector<CallEvent> trace() const {
    const StaticSymbols symbols = trace_symbols();
    TileEmissionInput input{
        program, &symbols, plans, runs, templates, &host, profile, ContiguousCode{0x60000}, invocations};
    GeneratedProgram code = emit(input);
    std::optional<GeneratedCodeLayout> layout;
    if (spread) {
      std::vector<CodePlacement> placements;
      for (std::size_t i = 0; i < code.objects.size(); ++i) {
        // E.g. object 2 spans 0x68000 to 0x6C000.
        const auto start = static_cast<std::uint32_t>(0x60000 + 0x4000 * i);
        placements.push_back({start, start + 0x4000});
      }
      layout = GeneratedCodeLayout::place(code, placements);
      // The addressing points into layout, which lives until trace returns.
      input.addressing = &*layout;
      code = emit(input);
    }
    ControlInterpreter interpreter(symbols, kernel_registers());
    interpreter.load_code(code, input.addressing);
    // Each plan is stored and registered at its address, so a call of it records its words.
    for (const auto& [address, words] : plan_words) {
      interpreter.store(address, words);
      interpreter.add_plan(address, words.size());
    }
    for (const ExchangeComputeRun& run : runs) interpreter.store(run.table_address, run.table);
    for (const StaticTemplatePlan& plan : templates) interpreter.load_template(plan);
    return interpreter.run();
  }
};

// One event per indented line, appended to failure messages.
std::string listing(const std::vector<CallEvent>& events) {
  std::ostringstream out;
  for (const CallEvent& e : events) out << "\n  " << e;
  return out.str();
}

TEST(EmissionTrace, CompactRunsMakeThePlainCalls) {
  ipu_compiler::LoweredTileProgram program;
  std::vector<std::uint32_t> plans;
  std::map<std::uint32_t, std::vector<std::uint32_t>> words;
  // Each exchange gets a plan 0x40 above the last, from 0x58000, whose middle word 0x1001, 0x1002,
  // … differs, so calling the wrong plan shows in the trace.
  const auto exchange = [&](std::size_t phase, bool idle) {
    program.steps.push_back(idle ? idle_exchange(phase) : active_exchange(phase));
    const std::uint32_t address = 0x58000 + 0x40 * static_cast<std::uint32_t>(plans.size());
    plans.push_back(address);
    words[address] = {0x41800003, 0x1000u + static_cast<std::uint32_t>(plans.size()), 0x43A00000};
  };
  exchange(0, false);
  program.steps.push_back(compute_step(1, "gemm", {0x88000, 0x89000}, 0x8A000, {0x123456}));
  for (std::size_t pair = 0; pair < 3; ++pair) {
    exchange(2 + 2 * pair, pair == 1);
    program.steps.push_back(compute_step(3 + 2 * pair, "acc", {0x90000, 0x91000}, 0x92000));
  }
  exchange(8, false);
  program.steps.push_back(compute_step(9, "acc", {0x90000, 0x91000}, 0x92000));
  program.steps.push_back(compute_step(9, "gelu", {0x92000}, 0x93000));
  // Exchanges 2, 4, 6 and 8 each precede an acc with the same operands, while the gemm step
  // carries a scalar argument, so one run of four pairs is expected.
  const ExchangeComputeRuns runs = plan_exchange_compute_runs(program, plans, 0x59002, true, {});
  ASSERT_EQ(runs.runs.size(), 1u);
  EXPECT_EQ(runs.runs[0].pairs, 4u);

  // Host phases: one weights entry, and two input entries and one output entry per invocation, as
  // the count below assumes.
  TraceRun plain{&program, plans, {}, {}, {}, nullptr, 2, words};
  plain.host.weights = {{{}, 0x5F000, false}};
  plain.host.inputs = {{{1, 0x5E000}, 0x5D000, true}, {{}, 0x5F000, false}};
  plain.host.outputs = {{{1, 0x5E100}, 0x5D100, true}};
  // The compact variant differs only by its runs.
  TraceRun compact = plain;
  compact.runs = runs.runs;
  const auto expected = plain.trace();
  // Weights once; per invocation two input phases, five plans, four barriers, six kernels, one output phase.
  EXPECT_EQ(expected.size(), 1 + 2 * (2 + 5 + 4 + 6 + 1u)) << listing(expected);
  // Equality compares target, registers and plan words of every event, in order.
  EXPECT_EQ(compact.trace(), expected) << listing(expected);
}

// The three-layer schedule of the planning tests, emitted plainly and with
// its layers as one template.
struct TemplatedLayers {
  LayerSchedule schedule;
  StaticTemplatePlanning planning;
  ipu_compiler::LoweredTileProgram compacted;
  std::map<std::uint32_t, std::vector<std::uint32_t>> plain_words, templated_words;

  std::optional<ProfileCode> plain_profile, templated_profile;

  // Plans templates at 0x70000 for the schedule, optionally with per-step profile flags, then
  // builds the two plan word maps and the compacted program.
  explicit TemplatedLayers(LayerSchedule layers, const std::vector<std::uint8_t>* before = nullptr,
                           const std::vector<std::uint8_t>* after = nullptr)
      : schedule(std::move(layers)) {
    TemplatePlanningInput input = schedule.input();
    // after is dereferenced whenever before is given, so both must be given together.
    if (before) input.profile = TemplateProfileFlags{*before, *after};
    planning = plan_static_templates(input, schedule.regions, 0x70000, true);
    if (before) profiles(*before, *after);
    // The packager clears the sender words of exchanges inside template
    // instances; the body's sender patches restore them.
    std::size_t exchange = 0;
    for (std::size_t step = 0; step < schedule.program.steps.size(); ++step) {
      if (!std::holds_alternative<ipu_compiler::LoweredExchangeStep>(schedule.program.steps[step])) continue;
      // i counts exchange steps only, indexing rows, sender_patches and plan_addresses, which hold
      // one entry per exchange.
      const std::size_t i = exchange++;
      std::vector<std::uint32_t> row = schedule.rows[i];
      auto cleared = row;
      if (const auto& patch = schedule.sender_patches[i]) {
        row[patch->word] = patch->value;
        // Plain words always carry the sender word; templated words keep it only outside
        // instances, where no body patch restores it.
        cleared[patch->word] = in_template(step) ? 0 : patch->value;
      }
      plain_words[schedule.plan_addresses[i]] = row;
      templated_words[schedule.plan_addresses[i]] = cleared;
    }
    compacted = schedule.program;
    // Only compacted is rewritten; schedule.program stays the plain version.
    compact_template_instances(compacted.steps, planning.plans);
  }

  // The flags of the compacted program: each template's placeholder has none.
  void profiles(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    // The plain profile keeps every step's flags; the last two values are the same for both
    // profiles.
    plain_profile = ProfileCode{before, after, 0x77, 0x11};
    templated_profile = ProfileCode{{}, {}, 0x77, 0x11};
    // A step is kept when it lies outside every template or starts a plan's first instance, whose
    // flags become 0; every other instance step is dropped.
    for (std::size_t step = 0; step < before.size(); ++step) {
      const bool first = std::any_of(planning.plans.begin(), planning.plans.end(),
                                     [&](const auto& plan) { return plan.instances.front().start == step; });
      if (first || !in_template(step)) {
        templated_profile->before.push_back(first ? 0 : before[step]);
        templated_profile->after.push_back(first ? 0 : after[step]);
      }
    }
  }

  // Half-open: a step is inside when start ≤ step < end for any instance of any plan.
  bool in_template(std::size_t step) const {
    for (const auto& plan : planning.plans) {
      for (const StepRange& range : plan.instances) {
        if (range.start <= step && step < range.end) return true;
      }
    }
    return false;
  }

  // Both variants run two invocations against the same plan addresses; the plain one uses the
  // uncompacted program with every sender word set.
  TraceRun plain() const {
    return {
        &schedule.program, schedule.plan_addresses, {}, {}, {}, plain_profile ? &*plain_profile : nullptr, 2,
        plain_words};
  }
  TraceRun templated() const {
    return {&compacted, schedule.plan_addresses,
            {},         planning.plans,
            {},         templated_profile ? &*templated_profile : nullptr,
            2,          templated_words};
  }
};

// With and without the middle layer's add, the templated trace, both contiguous and with its
// objects spread apart, must equal the plain one.
TEST(EmissionTrace, TemplatesMakeThePlainCalls) {
  for (const bool skip_middle_add : {true, false}) {
    SCOPED_TRACE(skip_middle_add);
    const TemplatedLayers layers(three_layers(skip_middle_add));
    ASSERT_EQ(layers.planning.plans.size(), 1u);
    const auto expected = layers.plain().trace();
    EXPECT_EQ(layers.templated().trace(), expected) << listing(expected);
    TraceRun spread = layers.templated();
    spread.spread = true;
    EXPECT_EQ(spread.trace(), expected) << listing(expected);
  }
}

TEST(EmissionTrace, TemplatedCycleSamplesFollowThePlainOnes) {
  // Steps per layer: exchange, gemm, gelu, add (the middle layer has no add).
  const std::vector<std::uint8_t> before{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<std::uint8_t> after{0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1};
  const TemplatedLayers layers(three_layers(), &before, &after);
  ASSERT_EQ(layers.schedule.program.steps.size(), before.size());
  const auto expected = layers.plain().trace();
  // Eight flags are set, two before and six after; the assertion expects that many
  // sample_cycle_next events in each of two invocations.
  const auto samples = std::count_if(expected.begin(), expected.end(),
                                     [](const CallEvent& e) { return e.target == kSampleCycleNextSymbol; });
  EXPECT_EQ(samples, 2 * 8) << listing(expected);
  EXPECT_EQ(layers.templated().trace(), expected) << listing(expected);
}

TEST(EmissionTrace, SingleInstanceTemplate) {
  LayerSchedule schedule;
  schedule.add_layer(0);
  schedule.add_layer(1);
  // A region with one instance, the range {0, 3}, must still trace like the plain program.
  schedule.regions.push_back({"encoder_layer", {{0, 3}}});
  const TemplatedLayers layers(std::move(schedule));
  const auto expected = layers.plain().trace();
  EXPECT_EQ(layers.templated().trace(), expected) << listing(expected);
}

// An encoder-sized tile: 27 layers of 20 exchange phases (two epochs each)
// and 20 compute phases of 24 calls (one call missing in every other layer),
// then exchange/accumulate pairs outside the layers.
struct EncoderTile {
  LayerSchedule tile;
  std::map<std::uint32_t, std::vector<std::uint32_t>> plain_words, templated_words;

  // Adds an exchange whose nine-word plan has `moving` as its second word, at the next 0x40 slot
  // from 0x100000. Inside layers the first word has a sender patch of 0x5000 + moving: plain words
  // carry it, templated words hold 0 there for the template to restore.
  void exchange(std::size_t phase, std::size_t epoch, std::uint32_t moving, bool in_layer) {
    std::vector<std::uint32_t> words{0x41800003, moving, 0x43A00000, 0, 0, 0, 0, 0, 0};
    auto step = exchange_step(phase, words);
    std::get<ipu_compiler::LoweredExchangeStep>(step).epoch = epoch;
    tile.program.steps.push_back(step);
    const auto address = static_cast<std::uint32_t>(0x100000 + 0x40 * tile.plan_addresses.size());
    tile.plan_addresses.push_back(address);
    tile.rows.push_back(words);
    tile.sender_patches.push_back(
        in_layer ? std::optional<SenderPatch>(SenderPatch{address, 0x5000 + moving, 0}) : std::nullopt);
    plain_words[address] = words;
    if (in_layer) plain_words[address][0] = 0x5000 + moving;
    templated_words[address] = words;
    if (in_layer) templated_words[address][0] = 0;
  }

  EncoderTile() {
    StaticTemplateRegion region{"encoder_layer", {}};
    constexpr std::size_t kPairs = 20, kCalls = 24, kLayers = 27;
    for (std::size_t layer = 0; layer < kLayers; ++layer) {
      // Layer l covers phases 40·l to 40·l + 40, e.g. layer 1 spans 40 to 80, and each of its 20
      // pairs has two exchange steps (epochs 0 and 1) in one phase.
      const std::size_t first_phase = layer * 2 * kPairs;
      region.instances.push_back({first_phase, first_phase + 2 * kPairs});
      // The 0x40 shift makes each layer's moving word and operand addresses differ.
      const auto shift = static_cast<std::uint32_t>(0x40 * layer);
      for (std::size_t pair = 0; pair < kPairs; ++pair) {
        const std::size_t phase = first_phase + 2 * pair;
        for (std::size_t epoch = 0; epoch < 2; ++epoch) exchange(phase, epoch, 0x1000 + shift, true);
        for (std::size_t c = 0; c < kCalls; ++c) {
          // In odd layers call `pair` is skipped, so each of their compute phases has 23 calls,
          // and the missing one moves with the pair.
          if (layer % 2 == 1 && c == pair) continue;
          // Call c reads inputs 0x200·c above 0x88000 and uses gemm_block_(c mod 6), e.g. call 7
          // reads 0x88E00 with gemm_block_1.
          const auto base = static_cast<std::uint32_t>(0x88000 + 0x200 * c);
          tile.program.steps.push_back(
              with_ordinal(compute_step(phase + 1, "gemm_block_" + std::to_string(c % 6),
                                        {base + shift, base + 0x8000, 0xC0000 + shift},
                                        base + 0x10000 + shift, {64, static_cast<std::uint32_t>(c)}),
                           c));
        }
      }
    }
    tile.regions.push_back(std::move(region));
    for (std::size_t pair = 0; pair < 3; ++pair) {
      // Three exchange/acc pairs follow the last layer, from phase 27 · 40 = 1080.
      const std::size_t phase = kLayers * 2 * kPairs + 2 * pair;
      exchange(phase, 0, 0x2000 + static_cast<std::uint32_t>(pair), false);
      tile.program.steps.push_back(compute_step(phase + 1, "acc", {0x90000, 0x91000}, 0x92000));
    }
  }
};

TEST(EmissionTrace, EncoderSizedTile) {
  const EncoderTile encoder;
  const auto& t = encoder.tile;
  const StaticTemplatePlanning planning = plan_static_templates(t.input(), t.regions, 0x120000, true);
  ASSERT_EQ(planning.plans.size(), 1u);
  // Instance phases are excluded from runs, so only the trailing acc pairs can form the run.
  std::vector<PhaseRange> excluded;
  for (const auto& instance : t.regions.front().instances)
    excluded.push_back({instance.first, instance.second});
  const auto runs =
      plan_exchange_compute_runs(t.program, t.plan_addresses, planning.end_address, true, excluded);
  ASSERT_EQ(runs.runs.size(), 1u);
  ipu_compiler::LoweredTileProgram compacted = t.program;
  std::vector<StaticTemplatePlan> plans = planning.plans;
  compact_template_instances(compacted.steps, plans);
  std::vector<ExchangeComputeRun> compacted_runs = runs.runs;
  // Every removed step lies before the trailing pairs, so the run's first step moves back by the
  // number compaction removed.
  compacted_runs.front().first_step -= t.program.steps.size() - compacted.steps.size();

  const TraceRun plain{&t.program, t.plan_addresses, {}, {}, {}, nullptr, 2, encoder.plain_words};
  const auto expected = plain.trace();
  TraceRun with_runs = plain;
  with_runs.runs = runs.runs;
  // EXPECT_TRUE prints no listing of these long traces on failure.
  EXPECT_TRUE(with_runs.trace() == expected);
  TraceRun templated{&compacted, t.plan_addresses,       compacted_runs, plans, {}, nullptr,
                     2,          encoder.templated_words};
  templated.spread = true;
  const StaticSymbols symbols = trace_symbols();
  // A contiguous emission shows the body is split over more than three objects, so the spread
  // placement moves pieces of it apart.
  const auto sized = emit({&compacted, &symbols, t.plan_addresses, compacted_runs, plans, nullptr, nullptr,
                           ContiguousCode{0x60000}, 2});
  EXPECT_GT(sized.objects.size(), 3u);  // the body is cut into pieces
  const auto got = templated.trace();
  ASSERT_EQ(got.size(), expected.size());
  // Compared one event at a time so a failure names the first differing index.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "event " << i;
}

}  // namespace
}  // namespace ipu_runtime::static_codegen::test

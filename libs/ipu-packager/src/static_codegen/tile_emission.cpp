/*
 * Generates a tile's supervisor program from its lowered steps. emit lays out the host weight
 * phases, then an optional counter loop around host inputs, the steps and host outputs, then a
 * jump to completion. MainEmitter walks the steps, emitting template call placeholders,
 * exchange/compute runs or single steps, and consumes exchange plan addresses in step order. After
 * the main code, emit appends the template trampoline and each template body, and patches every
 * call placeholder with a call to its body. Every emitted piece is recorded as a byte range in the
 * result's object list.
 */
#include "ipu_runtime/static_codegen/tile_emission.hpp"

#include <algorithm>

#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/template_emission.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Inputs and arguments are loaded from register 3 upward, so seven of them end at register 9.
constexpr std::size_t kMaxKernelRegisters = 7;

// Only bit 0 of a profile flag counts, and steps past the end of the list are unflagged.
bool flagged(const std::vector<std::uint8_t>& flags, std::size_t step) {
  return step < flags.size() && (flags[step] & 1) != 0;
}

// Counts the exchange steps across all instances; used when a plan carries no count of its own.
std::size_t exchange_steps_in(std::span<const ipu_compiler::LoweredTileStep> steps,
                              const StaticTemplatePlan& plan) {
  std::size_t count = 0;
  for (const StepRange& range : plan.instances) {
    for (std::size_t i = range.start; i < range.end && i < steps.size(); ++i)
      count += as_exchange(steps[i]) ? 1 : 0;
  }
  return count;
}

// The main program's walk over the tile's steps.
class MainEmitter {
 public:
  MainEmitter(const TileEmissionInput& input, TileCode& code, std::uint32_t barrier)
      : in_(input), steps_(input.program->steps), code_(code), barrier_(barrier) {}

  // Emits the steps; returns the call-site placeholder of each template.
  std::vector<std::size_t> steps() {
    std::vector<std::size_t> call_sites;
    // cursor is the tile step; run and tmpl index the next run and the next template, both of
    // which must appear in step order.
    std::size_t cursor = 0, run = 0, tmpl = 0;
    while (cursor < steps_.size()) {
      // A template starting here takes precedence over a run starting at the same step, and its
      // whole span of instances is emitted as one call site.
      if (tmpl < in_.templates.size() && in_.templates[tmpl].instances.front().start == cursor) {
        const StaticTemplatePlan& plan = in_.templates[tmpl++];
        call_sites.push_back(emit_static_template_call_site(code_, *in_.symbols, plan, in_.addressing));
        // Consumes one plan address per exchange step in the template's instances, so later
        // exchange steps read the right address.
        plan_cursor_ +=
            plan.exchange_step_count != 0 ? plan.exchange_step_count : exchange_steps_in(steps_, plan);
        cursor = plan.instances.back().end;
      } else if (run < in_.runs.size() && in_.runs[run].first_step == cursor) {
        const ExchangeComputeRun& r = in_.runs[run++];
        emit_exchange_compute_run(code_, *in_.symbols, steps_, r);
        // Each pair covers two steps and consumes one plan address.
        plan_cursor_ += r.pairs;
        cursor += 2 * std::size_t{r.pairs};
      } else {
        step(cursor);
        // Only single steps get their after-sample here; templates and runs do not get one at this
        // point.
        if (in_.profile && flagged(in_.profile->after, cursor)) emit_next_cycle_sample(code_, *in_.symbols);
        ++cursor;
      }
    }
    // A template that was never reached did not start at any step boundary the walk visited.
    if (tmpl != in_.templates.size()) fail("static template starts outside the emitted steps");
    // Every plan address must be used.
    if (plan_cursor_ != in_.plan_addresses.size()) fail("unused exchange plan address");
    return call_sites;
  }

 private:
  void step(std::size_t index) {
    const auto& s = steps_[index];
    if (const auto* exchange = as_exchange(s)) {
      // The order within an exchange step is the entry word, the before-sample, an optional
      // barrier call, then the call to this step's plan address.
      code_.raw(kExchangeEntryWord);
      if (in_.profile && flagged(in_.profile->before, index)) emit_next_cycle_sample(code_, *in_.symbols);
      if (exchange_needs_barrier(*exchange)) code_.call(barrier_, kBarrierLink);
      if (plan_cursor_ >= in_.plan_addresses.size()) fail("missing exchange plan address");
      code_.call(in_.plan_addresses[plan_cursor_++], kKernelLink);
    } else if (const auto* compute = as_compute(s)) {
      emit_compute_step(code_, *in_.symbols, *compute, in_.program->tile);
    }
  }

  const TileEmissionInput& in_;
  std::span<const ipu_compiler::LoweredTileStep> steps_;
  TileCode& code_;
  std::uint32_t barrier_;
  std::size_t plan_cursor_ = 0;
};

// One prologue serves the whole program when any exchange needs a barrier.
bool needs_barrier_prologue(std::span<const ipu_compiler::LoweredTileStep> steps) {
  return std::any_of(steps.begin(), steps.end(), [](const auto& s) {
    const auto* exchange = as_exchange(s);
    return exchange && exchange_needs_barrier(*exchange);
  });
}

}  // namespace

// The sample value goes into register 2 before the sample call.
void emit_cycle_sample(TileCode& code, const StaticSymbols& symbols, std::uint32_t value) {
  const std::uint32_t call = encode_call(symbol(symbols, kSampleCycleSymbol), kKernelLink);
  code.setzi(2, value);
  code.raw(call);
}

void emit_next_cycle_sample(TileCode& code, const StaticSymbols& symbols) {
  code.call(symbol(symbols, kSampleCycleNextSymbol), kKernelLink);
}

// Consecutive entries are merged. A run of inactive entries becomes one repeat call, with its
// count in register 2 and the first entry's program address in register 3. Consecutive active
// entries with the same program address become one host-run call, with the count in r2, the first
// entry's descriptor table in r3 and the program in r4. Example: inactive A, inactive B, active C,
// active C, active D give repeat(2, A), host run(2, C) and host run(1, D).
void emit_host_phases(TileCode& code, const StaticSymbols& symbols, std::span<const HostPhaseEntry> entries) {
  const std::uint32_t repeat = symbol(symbols, kRepeatCallSymbol);
  std::size_t i = 0;
  while (i < entries.size()) {
    const HostPhaseEntry& first = entries[i];
    std::size_t j = i + 1;
    if (!first.active) {
      while (j < entries.size() && !entries[j].active) ++j;
      code.setzi(2, narrow<std::uint32_t>(j - i));
      code.setzi(3, first.program_address);
      code.call(repeat, kRoutineLink);
    } else {
      while (j < entries.size() && entries[j].active && entries[j].program_address == first.program_address)
        ++j;
      const std::uint32_t host_run = symbol(symbols, kHostRunSymbol);
      code.setzi(2, narrow<std::uint32_t>(j - i));
      if (first.run.present == 0) fail("active host run has no descriptor table");
      code.setzi(3, first.run.address);
      code.setzi(4, first.program_address);
      code.call(host_run, kRoutineLink);
    }
    i = j;
  }
}

void emit_compute_step(TileCode& code, const StaticSymbols& symbols,
                       const ipu_compiler::LoweredComputeCommand& step, std::uint16_t tile) {
  const std::size_t inputs = step.input_addresses.size();
  narrow<std::uint8_t>(inputs);
  if (inputs >= 253) fail("kernel input register overflow");
  const auto& arguments = step.command->arguments;
  const std::size_t registers = inputs + arguments.size();
  const std::string& kernel = step.command->key->kernel;
  // At least one input is required, and inputs plus arguments may use at most seven registers.
  if (registers > kMaxKernelRegisters || inputs == 0) {
    fail("kernel {} on tile {} needs {} input/argument registers; at most {} are available", kernel, tile,
         registers, kMaxKernelRegisters);
  }
  const std::uint32_t call = encode_call(kernel_symbol(symbols, kernel), kKernelLink);
  // Register 2 holds the output, and inputs then arguments follow from register 3. Example: two
  // inputs and one argument use registers 3, 4 and 5.
  code.setzi(2, step.output_address);
  std::uint8_t reg = 3;
  for (std::uint32_t address : step.input_addresses) code.setzi(reg++, address);
  for (std::uint32_t argument : arguments) code.setzi(reg++, argument);
  code.raw(call);
}

GeneratedProgram emit(const TileEmissionInput& input) {
  const auto& steps = input.program->steps;
  if (input.invocations == 0) fail("static graph invocation count must be nonzero");
  if (input.profile &&
      (input.profile->before.size() != steps.size() || input.profile->after.size() != steps.size())) {
    fail("profile boundary count differs from tile step count");
  }
  const StaticSymbols& symbols = *input.symbols;
  const std::uint32_t barrier = symbol(symbols, kWorkerBarrierSymbol);
  static const HostPhaseEntries kNoHostPhases;
  const HostPhaseEntries& host = input.host_phases ? *input.host_phases : kNoHostPhases;
  // Exactly one invocation emits no loop.
  const bool looped = input.invocations != 1;

  TileCode code;
  // Host weights are emitted before the loop, so they run once; inputs and outputs sit inside it.
  emit_host_phases(code, symbols, host.weights);
  if (looped) {
    code.raw(kOpenCounterFrame);
    code.setzi(0, input.invocations);
    code.raw(kStoreCounter);
  }
  // Loop start: the back-jump returns here.
  const std::size_t loop = code.size();
  emit_host_phases(code, symbols, host.inputs);
  if (needs_barrier_prologue(steps)) code.raw(kBarrierPrologue);
  if (input.profile) emit_cycle_sample(code, symbols, input.profile->start_sample);
  // Steps follow the prologue and the start sample; call_sites holds the placeholder indices that
  // are filled below.
  const std::vector<std::size_t> call_sites = MainEmitter(input, code, barrier).steps();
  if (input.profile && input.profile->end_sample)
    emit_cycle_sample(code, symbols, *input.profile->end_sample);
  emit_host_phases(code, symbols, host.outputs);
  if (looped) {
    code.raw({kLoadCounter, kDecrementR0, kStoreCounter});
    // The exit target is known only after the back-jump is emitted. A placeholder is written first
    // and later replaced by a branch-if-zero on register 0 to the word after the jump, which is
    // the close-counter word.
    const std::size_t exit = code.size();
    code.raw(kLoopExitPlaceholder);
    code.jump(generated_address(input.addressing, loop));
    code.overwrite(exit, encode_brz(0, generated_address(input.addressing, code.size())));
    code.raw(kCloseCounterFrame);
  }
  code.jump(symbol(symbols, kCompleteSymbol));

  // Word ranges of each emitted object, with the main program first.
  std::vector<WordRange> objects{{0, code.size()}};
  if (!input.templates.empty()) {
    const std::size_t trampoline = code.size();
    emit_static_template_exchange(code, barrier, input.addressing);
    objects.push_back({trampoline, code.size()});
    const std::uint32_t trampoline_address = generated_address(input.addressing, trampoline);
    for (std::size_t t = 0; t < input.templates.size(); ++t) {
      const StaticTemplatePlan& plan = input.templates[t];
      const auto pieces = emit_static_template_body(code, plan, symbols, trampoline_address, input.addressing,
                                                    template_segments_are_constant(plan),
                                                    plan.before_sample_values, plan.after_sample_values);
      objects.insert(objects.end(), pieces.begin(), pieces.end());
      const std::uint32_t body = generated_address(input.addressing, pieces.front().start);
      // Replaces the template's call placeholder with a call to the first word of its body;
      // call_sites[t] pairs with templates[t] because both follow template order.
      code.overwrite(call_sites[t], encode_call(body, kRoutineLink));
    }
  }
  GeneratedProgram program;
  program.code = code.bytes();
  // Word indices become byte offsets.
  for (const WordRange& object : objects) program.objects.push_back({4 * object.start, 4 * object.end});
  return program;
}

std::vector<GeneratedProgram> emit_all_tiles(std::span<const TileEmissionInput> tiles) {
  // Tiles are emitted independently; result i belongs to tiles[i].
  return ipu_common::parallel_map_ordered(tiles.size(), [&](std::size_t i) { return emit(tiles[i]); });
}

}  // namespace ipu_runtime::static_codegen

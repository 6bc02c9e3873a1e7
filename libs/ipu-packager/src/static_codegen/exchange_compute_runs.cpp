/*
 * Finds and emits compact runs on a tile: stretches where an exchange is followed by the same
 * two-input kernel call, again and again. plan_exchange_compute_runs scans the lowered steps for
 * two or more such exchange/compute pairs in a row. It gives each run a table of exchange plan
 * addresses, and places the tables word-aligned one after another from the start address.
 * emit_exchange_compute_run loads the pair count, table address, operand addresses and kernel into
 * registers 2 to 7, then calls a shared routine. table_bytes turns a run's table into bytes.
 */
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"

#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredTileStep;

// Largest table of one run, in words.
constexpr std::uint32_t kMaxTableWords = 0x3FFFFFFF;

// The plan address of every exchange step (nothing for other steps, and for
// exchange steps past the end of the list).
std::vector<std::optional<std::uint32_t>> assign_plan_addresses(
    std::span<const LoweredTileStep> steps, std::span<const std::uint32_t> plan_addresses) {
  // Plan addresses go to exchange steps in order, so steps X C X with two addresses fill entries 0
  // and 2. With too few addresses the later exchanges stay empty; unused addresses fail.
  std::vector<std::optional<std::uint32_t>> out(steps.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!as_exchange(steps[i])) continue;
    if (next < plan_addresses.size()) out[i] = plan_addresses[next];
    ++next;
  }
  if (next < plan_addresses.size()) fail("unused exchange plan while finding compact compute runs");
  return out;
}

bool is_included_exchange(const LoweredTileStep& step, std::span<const PhaseRange> excluded) {
  const auto* exchange = as_exchange(step);
  if (!exchange) return false;
  for (const PhaseRange& range : excluded) {
    // An exchange in any excluded phase range never joins a run.
    if (range.contains(exchange->phase)) return false;
  }
  return true;
}

// A compute step that can open a run: no scalar arguments, two inputs.
const LoweredComputeCommand* run_compute(const LoweredTileStep& step) {
  const auto* compute = as_compute(step);
  if (!compute || !compute->command) return nullptr;
  if (!compute->command->arguments.empty() || compute->input_addresses.size() != 2) return nullptr;
  return compute;
}

// The same kernel call on the same operands.
bool same_call(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.command->key->kernel == b.command->key->kernel && a.output_address == b.output_address &&
         a.input_addresses == b.input_addresses;
}

// The step after the longest stretch of pairs starting at `first`.
std::size_t stretch_end(std::span<const LoweredTileStep> steps, std::size_t first,
                        std::span<const PhaseRange> excluded) {
  // Step first + 1 was already accepted by run_compute. The stretch grows by two while the next
  // exchange is included and the call after it is the same.
  const LoweredComputeCommand& call = *as_compute(steps[first + 1]);
  std::size_t e = first + 2;
  // For X C X C X D from first = 0, e goes to 2, then 4, then stops because D differs, so the
  // stretch ends at 4.
  while (e + 1 < steps.size() && is_included_exchange(steps[e], excluded)) {
    const auto* next = run_compute(steps[e + 1]);
    if (!next || !same_call(call, *next)) break;
    e += 2;
  }
  return e;
}

ExchangeComputeRun make_run(std::span<const LoweredTileStep> steps,
                            std::span<const std::optional<std::uint32_t>> addresses, std::size_t first,
                            std::size_t end, std::uint32_t& running) {
  ExchangeComputeRun run;
  run.first_step = first;
  for (std::size_t e = first; e < end; e += 2) {
    if (!addresses[e]) fail("compact compute run exchange has no plan address");
    if (*addresses[e] % 4 != 0) fail("exchange plan address is not word aligned");
    // Word-aligned addresses leave bit 0 free to flag an exchange that needs a barrier.
    run.table.push_back(*addresses[e] | (exchange_needs_barrier(*as_exchange(steps[e])) ? 1u : 0u));
  }
  run.pairs = narrow<std::uint32_t>(run.table.size());
  if (run.pairs > kMaxTableWords) fail("compact exchange/compute run table size overflow");
  const auto aligned = ipu_common::checked_add(running, std::uint32_t{3});
  if (!aligned) fail("compact exchange/compute run table address overflow");
  // Rounds the running address up to a multiple of 4, so 0x102 becomes 0x104.
  run.table_address = *aligned & ~std::uint32_t{3};
  // pairs is at most 0x3FFFFFFF, so pairs * 4 fits in 32 bits. The next run's table starts right
  // after this one.
  const auto after = ipu_common::checked_add(run.table_address, run.pairs * 4);
  if (!after) fail("compact exchange/compute run table address overflow");
  running = *after;
  return run;
}

}  // namespace

ExchangeComputeRuns plan_exchange_compute_runs(const ipu_compiler::LoweredTileProgram& program,
                                               std::span<const std::uint32_t> plan_addresses,
                                               std::uint32_t start_address, bool enabled,
                                               std::span<const PhaseRange> excluded_phases) {
  ExchangeComputeRuns result{{}, start_address};
  if (!enabled) return result;
  const std::span<const LoweredTileStep> steps = program.steps;
  const auto addresses = assign_plan_addresses(steps, plan_addresses);
  std::size_t j = 0;
  // A run needs at least two pairs, four steps, so scanning stops when fewer than four steps
  // remain from j.
  while (j + 3 < steps.size()) {
    if (!is_included_exchange(steps[j], excluded_phases) || !run_compute(steps[j + 1])) {
      ++j;
      continue;
    }
    const std::size_t end = stretch_end(steps, j, excluded_phases);
    // A lone pair forms no run, so the scan moves on by one step.
    if (end - j < 4) {
      ++j;
      continue;
    }
    result.runs.push_back(make_run(steps, addresses, j, end, result.end_address));
    j = end;
  }
  return result;
}

std::vector<std::uint8_t> table_bytes(const ExchangeComputeRun& run) {
  TileCode words;
  words.raw(run.table);
  return words.bytes();
}

void emit_exchange_compute_run(TileCode& code, const StaticSymbols& symbols,
                               std::span<const ipu_compiler::LoweredTileStep> steps,
                               const ExchangeComputeRun& run) {
  // first_step is the run's first exchange, so the call's operands come from the step after it.
  const auto* compute = run.first_step + 1 < steps.size() ? as_compute(steps[run.first_step + 1]) : nullptr;
  if (!compute || compute->input_addresses.size() < 2) {
    ipu_common::fatal("exchange/compute run does not start with an exchange and a two-input kernel call");
  }
  const std::uint32_t kernel = kernel_symbol(symbols, compute->command->key->kernel);
  const std::uint32_t call = encode_call(symbol(symbols, kExchangeComputeRunSymbol), kRoutineLink);
  // Registers 2 to 7 carry the pair count, table address, output address, both input addresses and
  // the kernel symbol, in that order. The call then links through kRoutineLink.
  code.setzi(2, run.pairs);
  code.setzi(3, run.table_address);
  code.setzi(4, compute->output_address);
  code.setzi(5, compute->input_addresses[0]);
  code.setzi(6, compute->input_addresses[1]);
  code.setzi(7, kernel);
  code.raw(call);
}

}  // namespace ipu_runtime::static_codegen

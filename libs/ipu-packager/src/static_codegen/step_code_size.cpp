/*
 * Estimates the bytes of generated step code by walking the tile steps once, charging a fixed size
 * to each exchange-compute run and per-step sizes to exchanges and compute calls outside runs.
 * Steps of any other kind add nothing.
 */
#include "ipu_runtime/static_codegen/step_code_size.hpp"

#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Six setzi words and the routine call.
constexpr std::uint64_t kRunBytes = 28;

void add_compute(StepCodeSize& size, const ipu_compiler::LoweredComputeCommand& compute) {
  const auto& arguments = compute.command->arguments;
  std::uint64_t words = 2 + compute.input_addresses.size();  // output setzi and call, one setzi per input
  // An argument up to kMaxShortSetzi costs one setzi word, a larger one three. Example: two inputs
  // and arguments {5, a large value} give 2 + 2 + 1 + 3 = 8 words, 32 bytes.
  for (std::uint32_t argument : arguments) words += argument <= kMaxShortSetzi ? 1 : 3;
  size.compute_bytes += 4 * words;
  size.compute_steps += 1;
  size.scalar_arguments += arguments.size();
}

}  // namespace

StepCodeSize step_code_size(std::span<const ipu_compiler::LoweredTileStep> steps,
                            std::span<const ExchangeComputeRun> runs) {
  StepCodeSize size;
  std::size_t next_run = 0;
  std::size_t i = 0;
  while (i < steps.size()) {
    // Runs must be sorted by first_step, and each must start on a step the walk reaches; a run
    // starting inside an earlier run is never matched, and no later run counts after it.
    if (next_run < runs.size() && runs[next_run].first_step == i) {
      const ExchangeComputeRun& run = runs[next_run++];
      size.run_bytes += kRunBytes;
      size.run_pairs += run.pairs;
      // A run covers `pairs` exchange-compute pairs, so it consumes 2 * pairs steps.
      i += 2 * std::size_t{run.pairs};
      continue;
    }
    if (const auto* exchange = as_exchange(steps[i])) {
      // 12 bytes with a barrier, 8 without.
      size.exchange_bytes += exchange_needs_barrier(*exchange) ? 12 : 8;
    } else if (const auto* compute = as_compute(steps[i])) {
      add_compute(size, *compute);
    }
    ++i;
  }
  return size;
}

}  // namespace ipu_runtime::static_codegen

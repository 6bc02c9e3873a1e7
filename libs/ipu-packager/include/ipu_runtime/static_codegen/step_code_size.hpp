// The code-size estimate of a tile's lowered steps and exchange-compute runs,
// which the graph packager uses to reserve SRAM before the code exists. Host
// phases, the invocation loop, profile samples and template code are not part
// of it.
#pragma once

#include <cstdint>
#include <span>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"

namespace ipu_runtime::static_codegen {

struct StepCodeSize {
  std::uint64_t exchange_bytes = 0;  // 8 per idle-program exchange, 12 per other exchange
  std::uint64_t compute_bytes = 0;   // setzi words of output, inputs and arguments, and the call
  std::uint64_t compute_steps = 0;
  std::uint64_t scalar_arguments = 0;  // over those compute steps
  std::uint64_t run_bytes = 0;         // 28 per run
  std::uint64_t run_pairs = 0;         // exchange/compute pairs inside runs

  friend bool operator==(const StepCodeSize&, const StepCodeSize&) = default;
};

// Walks `steps` in order; a run (runs sorted by first step) stands for the
// 2 × pairs steps it covers.
StepCodeSize step_code_size(std::span<const ipu_compiler::LoweredTileStep> steps,
                            std::span<const ExchangeComputeRun> runs);

}  // namespace ipu_runtime::static_codegen

// Exchange-compute runs: stretches of a tile program that alternate one
// exchange with the same kernel call on the same operands. Each run becomes a
// table of exchange plan addresses in tile memory and one call of the static
// runtime's `veltra_static_exchange_compute_run`, which walks the table, in
// place of two calls per pair. The graph packager plans the runs while it
// lays out the tile's exchange plans; the per-tile program emits their calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"

namespace ipu_runtime::static_codegen {

struct ExchangeComputeRun {
  // One word per pair: the pair's exchange plan address, OR 1 when that
  // exchange needs the worker barrier.
  std::vector<std::uint32_t> table;
  std::size_t first_step = 0;       // the run's first (exchange) step
  std::uint32_t pairs = 0;          // at least 2; covers steps first_step .. first_step + 2 × pairs − 1
  std::uint32_t table_address = 0;  // where the caller stores the table

  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;  // in step order
  std::uint32_t end_address = 0;         // after the last table
};

// Finds the runs of `program`. `plan_addresses` holds one address per
// exchange step in step order; tables are laid from `start_address` (each
// word aligned); exchanges whose phase lies in an excluded range (template
// instances) neither start nor extend a run. Disabled: no runs and the start
// address, nothing examined. Throws RuntimeError.
ExchangeComputeRuns plan_exchange_compute_runs(const ipu_compiler::LoweredTileProgram& program,
                                               std::span<const std::uint32_t> plan_addresses,
                                               std::uint32_t start_address, bool enabled,
                                               std::span<const PhaseRange> excluded_phases);

// The table as it is stored in tile memory: each word little-endian.
std::vector<std::uint8_t> table_bytes(const ExchangeComputeRun& run);

// Appends the run's call in place of the steps it covers: setzi $2 pairs,
// $3 table address, $4 output, $5 and $6 the two inputs of the first compute
// step, $7 its kernel symbol; call `veltra_static_exchange_compute_run` with
// link $9. Symbols are looked up (kernel first) before anything is appended.
void emit_exchange_compute_run(TileCode& code, const StaticSymbols& symbols,
                               std::span<const ipu_compiler::LoweredTileStep> steps,
                               const ExchangeComputeRun& run);

}  // namespace ipu_runtime::static_codegen

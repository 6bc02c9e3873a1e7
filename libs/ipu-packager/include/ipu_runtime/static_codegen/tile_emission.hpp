// Per-tile control program emission: `emit` writes one tile's complete
// supervisor program: host phases, the invocation loop, each lowered step's
// exchange plan or kernel call, compact exchange/compute runs and template
// call sites in place of the steps they cover, cycle samples, then the
// template exchange trampoline and the template bodies as further objects.
// The graph packager calls it per tile (emit_all_tiles runs them on the
// thread pool), first with contiguous addressing to size the code, then
// through each tile's layout. The register contract of the routines the code
// calls is in static_runtime_contract.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/tensor_id.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"
#include "ipu_runtime/static_codegen/generated_code.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"

namespace ipu_runtime::static_codegen {

// One host phase of the tile, as the control program calls it.
struct HostPhaseEntry {
  HostRunReference run;               // present on the first phase of an active run
  std::uint32_t program_address = 0;  // the idle program's address when inactive
  bool active = false;
};

struct HostPhaseEntries {
  std::vector<HostPhaseEntry> weights;
  std::vector<HostPhaseEntry> inputs;
  std::vector<HostPhaseEntry> outputs;
};

// The tile's cycle sampling. A flag whose bit 0 is set asks for one call of
// `veltra_static_sample_cycle_next`; before flags are read for exchange steps
// only. The samples go to the tile's sample buffer: start_sample is its
// address, end_sample (whole-graph start and end pair only) its second word.
struct ProfileCode {
  std::vector<std::uint8_t> before;  // one per program step
  std::vector<std::uint8_t> after;   // one per program step
  std::optional<std::uint32_t> end_sample;
  std::uint32_t start_sample = 0;
  // The tensor whose Home allocation on the tile is the sample buffer; the
  // packager rebases both sample addresses on it when a relayout moved it.
  std::optional<ipu_compiler::TensorId> storage_tensor;
};

// Everything `emit` reads for one tile (borrowed).
struct TileEmissionInput {
  const ipu_compiler::LoweredTileProgram* program = nullptr;
  const StaticSymbols* symbols = nullptr;
  std::span<const std::uint32_t> plan_addresses;  // one per exchange step, covered ones included
  std::span<const ExchangeComputeRun> runs;       // by first step
  std::span<const StaticTemplatePlan> templates;  // compacted, by first instance
  const HostPhaseEntries* host_phases = nullptr;
  const ProfileCode* profile = nullptr;  // null: no sampling
  GeneratedCodeAddressing addressing = ContiguousCode{};
  std::uint32_t invocations = 1;
};

// The tile's program. Throws ExchangeError (Schedule) for an operand that
// does not fit, RuntimeError for a missing symbol, "static graph invocation
// count must be nonzero", "profile boundary count differs from tile step
// count", "missing exchange plan address", "unused exchange plan address",
// "kernel {k} on tile {t} needs {n} input/argument registers; at most 7 are
// available", "kernel input register overflow", the host-phase and template
// messages, or the integer-conversion error.
GeneratedProgram emit(const TileEmissionInput& input);

// `emit` for every tile on the thread pool, in tile order; the first error
// ends the step.
std::vector<GeneratedProgram> emit_all_tiles(std::span<const TileEmissionInput> tiles);

// Calls of one list of host phases: runs of inactive phases through
// `veltra_static_repeat_call` ($2 count, $3 program), runs of active phases
// with one program through `veltra_static_host_run` ($2 count, $3 descriptor
// table, $4 program). "active host run has no descriptor table".
void emit_host_phases(TileCode& code, const StaticSymbols& symbols, std::span<const HostPhaseEntry> entries);

// setzi $2, value; call `veltra_static_sample_cycle` with link $10.
void emit_cycle_sample(TileCode& code, const StaticSymbols& symbols, std::uint32_t value);
// call `veltra_static_sample_cycle_next` with link $10.
void emit_next_cycle_sample(TileCode& code, const StaticSymbols& symbols);

// The kernel call of one compute step: setzi $2 output, $3.. inputs, then
// the scalar arguments; call "veltra_" + kernel with link $10.
void emit_compute_step(TileCode& code, const StaticSymbols& symbols,
                       const ipu_compiler::LoweredComputeCommand& step, std::uint16_t tile);

}  // namespace ipu_runtime::static_codegen

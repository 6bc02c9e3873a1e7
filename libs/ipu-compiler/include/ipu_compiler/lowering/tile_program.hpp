// Tile-program lowering: the schedule cut into one program per tile, phase by
// phase, with every address resolved: exchange steps carry the tile's exchange
// words, compute steps the SRAM addresses of their operands, and idle markers
// (only when lowering for a profile) give every tile a sample point in every
// compute phase. The graph packager drives it; memory-constraint resolution and
// the control-code generator read its programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ipu_compiler/core/allocation_index.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/exchange_lowering.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {

// The tile's exchange words for one epoch of an exchange phase.
struct LoweredExchangeStep {
  ExchangeWords program;
  std::size_t phase = 0;
  std::size_t epoch = 0;  // position of the epoch within the phase's epochs
};

// One kernel call with its memory resolved.
struct LoweredComputeCommand {
  absl::InlinedVector<std::uint32_t, 4> input_addresses;  // one per input, in input order
  KernelCommandPtr command;
  std::uint64_t operation = 0;  // the compute phase's operation identifier
  std::size_t phase = 0;
  std::size_t ordinal = 0;  // position among the tile's commands in the phase
  std::uint32_t output_address = 0;
};

// A compute phase in which the tile runs nothing (profiled lowering only).
struct LoweredIdleStep {
  std::uint64_t operation = 0;
  std::size_t phase = 0;
};

using LoweredTileStep = std::variant<LoweredExchangeStep, LoweredComputeCommand, LoweredIdleStep>;

struct LoweredTileProgram {
  std::vector<LoweredTileStep> steps;  // in phase order
  std::uint16_t tile = 0;
};

// A kernel command filed under its tile; `command` points at the shared
// command inside the borrowed schedule.
struct TileCommandEntry {
  std::size_t phase = 0;
  std::size_t ordinal = 0;
  const KernelCommandPtr* command = nullptr;
};

// A transfer with a direct staging address, filed under its destination tile.
struct DirectStagingEntry {
  std::size_t phase = 0;
  TensorId tensor{};
  std::uint32_t address = 0;
};

// The exchange program of a tile that takes no part in an epoch.
inline constexpr std::uint32_t kIdleExchangeProgram[9] = {0x40C00000, 0x41800001, 0x43A00000, 0, 0,
                                                          0,          0,          0,          0};

// kIdleExchangeProgram as exchange words: one vector for the whole process,
// held without a reference count, so the idle steps of every tile share it and
// copying it from many threads touches no shared count.
const ExchangeWords& idle_exchange_words();

class TileProgramLowering;

// Builds the allocation index, lowers all exchange phases once and files the
// commands and direct-staging transfers per tile, after checking that every
// transfer's source and destination and every command's tile lie below the
// tile count. The only way to get a TileProgramLowering. Throws CompileError.
TileProgramLowering prepare_tile_program_lowering(const Schedule& schedule,
                                                  const ipu_exchange::Topology& topology);

// State shared by the per-tile lowerings of one schedule; read-only while the
// tiles are lowered. Borrows the schedule, which must outlive it. Built only by
// prepare_tile_program_lowering.
class TileProgramLowering {
 public:
  // Lowers one tile. Throws CompileError.
  LoweredTileProgram lower(std::uint16_t tile, bool idle_markers) const;

  AllocationIndex allocation_index;
  std::vector<LoweredExchangePhase> exchange_phases;
  std::vector<std::optional<std::size_t>> exchange_phase_of;  // per schedule phase
  std::vector<std::vector<TileCommandEntry>> commands_by_tile;
  std::vector<std::vector<DirectStagingEntry>> staging_by_tile;
  const Schedule* schedule;
  ExchangeWords idle_exchange_program;  // idle_exchange_words()
  // Direct lookup of a tile's exchange words: epochs are numbered across all
  // exchange phases in order, `first_epoch[i]` being the number of the first
  // epoch of exchange_phases[i]; `epoch_programs_by_tile[t][n]` points at the
  // words of tile t in epoch n (into exchange_phases), or is null when the
  // tile takes no part.
  std::vector<std::size_t> first_epoch;
  std::vector<std::vector<const ExchangeWords*>> epoch_programs_by_tile;

 private:
  TileProgramLowering(const Schedule& schedule, AllocationIndex index);
  friend TileProgramLowering prepare_tile_program_lowering(const Schedule& schedule,
                                                           const ipu_exchange::Topology& topology);
};

// One program per tile, in tile order, with idle markers (profiled packaging).
std::vector<LoweredTileProgram> lower_tile_programs(const Schedule& schedule,
                                                    const ipu_exchange::Topology& topology);

// The same without idle markers (packaging for code generation).
std::vector<LoweredTileProgram> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                const ipu_exchange::Topology& topology);

}  // namespace ipu_compiler

// How the control-code generator reads a tile's lowered steps: the step's
// kind, and whether an exchange step needs the worker barrier. Shared by the
// code-size estimate, the exchange-compute run planner and the emitters.
#pragma once

#include <cstddef>
#include <variant>

#include "ipu_compiler/lowering/tile_program.hpp"

namespace ipu_runtime::static_codegen {

inline const ipu_compiler::LoweredExchangeStep* as_exchange(const ipu_compiler::LoweredTileStep& step) {
  return std::get_if<ipu_compiler::LoweredExchangeStep>(&step);
}

inline const ipu_compiler::LoweredComputeCommand* as_compute(const ipu_compiler::LoweredTileStep& step) {
  return std::get_if<ipu_compiler::LoweredComputeCommand>(&step);
}

// The phase index every step form carries.
inline std::size_t step_phase(const ipu_compiler::LoweredTileStep& step) {
  return std::visit([](const auto& s) { return s.phase; }, step);
}

// A range of schedule phases [start, end) (a template instance's phases).
struct PhaseRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool contains(std::size_t phase) const noexcept { return start <= phase && phase < end; }
};

// An exchange needs the worker barrier unless its plan is the idle-tile
// program (non-empty, first word 0x40C00000).
bool exchange_needs_barrier(const ipu_compiler::LoweredExchangeStep& step);

}  // namespace ipu_runtime::static_codegen

// Helpers of the code generator's tests: lowered steps built by hand, error
// capture, and word listings for failure messages.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/disassembly.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::static_codegen::test {

// The words as supervisor instructions, for failure messages.
inline std::string listing(std::span<const std::uint32_t> words) { return "\n" + disassemble(words); }

inline ipu_compiler::LoweredTileStep exchange_step(std::size_t phase, std::vector<std::uint32_t> words) {
  ipu_compiler::LoweredExchangeStep step;
  step.program = std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
  step.phase = phase;
  return step;
}

// An exchange in which the tile takes part (its plan needs the barrier).
inline ipu_compiler::LoweredTileStep active_exchange(std::size_t phase) {
  return exchange_step(phase, {0x41800003, 0x43A00000});
}

// An exchange running the idle-tile program (no barrier).
inline ipu_compiler::LoweredTileStep idle_exchange(std::size_t phase) {
  return exchange_step(
      phase, {std::begin(ipu_compiler::kIdleExchangeProgram), std::end(ipu_compiler::kIdleExchangeProgram)});
}

inline ipu_compiler::LoweredTileStep compute_step(std::size_t phase, const std::string& kernel,
                                                  std::initializer_list<std::uint32_t> inputs,
                                                  std::uint32_t output,
                                                  std::vector<std::uint32_t> arguments = {}) {
  ipu_compiler::SpecializationKey key;
  key.kernel = kernel;
  ipu_compiler::KernelCommand command;
  command.key = ipu_compiler::make_specialization_key(std::move(key));
  command.arguments = std::move(arguments);
  command.inputs.resize(inputs.size());
  ipu_compiler::LoweredComputeCommand step;
  step.command = ipu_compiler::make_kernel_command(std::move(command));
  step.input_addresses.assign(inputs.begin(), inputs.end());
  step.output_address = output;
  step.phase = phase;
  return step;
}

inline ipu_compiler::LoweredTileStep idle_marker(std::size_t phase) {
  return ipu_compiler::LoweredIdleStep{0xFFFFFFFFFFFFFFFF, phase};
}

// The reason of the Schedule error `call` throws, or "no error".
inline std::string schedule_reason(const std::function<void()>& call) {
  try {
    call();
  } catch (const ipu_exchange::ExchangeError& e) {
    EXPECT_EQ(e.kind(), ipu_exchange::ExchangeError::Kind::Schedule);
    EXPECT_EQ(std::string(e.what()), "exchange schedule is not encodable: " + std::string(e.reason()));
    return std::string(e.reason());
  }
  return "no error";
}

// The display text of the RuntimeError a call throws: error_text<RuntimeError>.
using ::test_support::error_text;

}  // namespace ipu_runtime::static_codegen::test

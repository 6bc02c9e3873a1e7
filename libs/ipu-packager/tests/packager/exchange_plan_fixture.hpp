// Hand-made lowered tile programs for the exchange plan and placement tests:
// exchange steps with given words and compute steps calling a kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/packager/exchange_plan.hpp"

namespace ipu_runtime::packager_test {

inline constexpr std::uint32_t kReturn = kExchangeReturnWord;
// A send-class word whose address field holds `address`.
inline constexpr std::uint32_t send_word(std::uint32_t address) {
  return 0x78000000u | ((address & 0x3ffffu) << 3);
}

class ProgramBuilder {
 public:
  ProgramBuilder& exchange(std::size_t phase, std::vector<std::uint32_t> words) {
    program.steps.emplace_back(ipu_compiler::LoweredExchangeStep{
        std::make_shared<const std::vector<std::uint32_t>>(std::move(words)), phase, 0});
    return *this;
  }
  ProgramBuilder& compute(std::size_t phase, std::string kernel,
                          std::vector<std::uint32_t> inputs = {0x60000, 0x60100},
                          std::uint32_t output = 0x61000) {
    ipu_compiler::LoweredComputeCommand step;
    step.input_addresses.assign(inputs.begin(), inputs.end());
    step.command = command(std::move(kernel), program.tile, {1}, 2);
    step.operation = phase;
    step.phase = phase;
    step.output_address = output;
    program.steps.emplace_back(std::move(step));
    return *this;
  }

  ipu_compiler::LoweredTileProgram program;
};

// A region named `name` with one instance per phase range.
inline StaticTemplateRegion region(std::string name, std::vector<ipu_compiler::PhaseRange> instances) {
  return StaticTemplateRegion{std::move(name), std::move(instances)};
}

inline TileExchangePlans plan(const ipu_compiler::LoweredTileProgram& program,
                              std::vector<StaticTemplateRegion> regions = {}, bool compact = false) {
  return plan_tile_exchange(program, regions, nullptr, compact, false);
}

}  // namespace ipu_runtime::packager_test

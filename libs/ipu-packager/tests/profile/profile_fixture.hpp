// Small schedules and hand-made lowered programs for the profile tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_package/profile_report.hpp"

namespace ipu_runtime::profile_fixture {

// Only the fields a test sets need naming: the tile defaults to 0, the kernel to "kernel", and the
// lists to empty. `command()` turns a spec into a shared kernel command.
struct CommandSpec {
  std::uint16_t tile = 0;
  std::string kernel = "kernel";
  std::string family;
  std::vector<std::uint64_t> values;
  std::map<std::string, std::string> metadata;
  std::vector<std::uint64_t> inputs;
  std::uint64_t output = 0;
  std::vector<std::uint32_t> arguments;
  std::uint8_t worker_count = 0;
  std::uint32_t alignment = 0;
};

// Inputs and output become TensorIds. The values, kernel, family, alignment and worker count are
// folded into one specialization key. The finished command is moved into `make_kernel_command`, so
// the tests only ever hold the pointer it returns.
inline ipu_compiler::KernelCommandPtr command(CommandSpec spec) {
  ipu_compiler::KernelCommand out;
  for (auto input : spec.inputs) out.inputs.push_back(ipu_compiler::TensorId(input));
  out.arguments = spec.arguments;
  out.key = ipu_compiler::make_specialization_key({.values = spec.values,
                                                   .kernel = spec.kernel,
                                                   .family = spec.family,
                                                   .alignment = spec.alignment,
                                                   .worker_count = spec.worker_count});
  out.output = ipu_compiler::TensorId(spec.output);
  out.metadata = spec.metadata;
  out.tile = spec.tile;
  return ipu_compiler::make_kernel_command(std::move(out));
}

// Each spec is moved into `command()` in order. The position of a spec in `commands` is therefore
// the index that `compute_step` later uses to pick it out of the phase.
inline ipu_compiler::Phase compute(std::uint64_t operation, std::vector<CommandSpec> commands = {}) {
  ipu_compiler::Phase::Compute out{.operation = operation};
  for (auto& spec : commands) out.commands.push_back(command(std::move(spec)));
  return out;
}

inline ipu_compiler::Transfer transfer(std::uint64_t tensor, std::uint32_t bytes, std::uint16_t source,
                                       std::uint16_t destination) {
  return {
      .tensor = ipu_compiler::TensorId(tensor), .bytes = bytes, .source = source, .destination = destination};
}

// With no transfers the phase is an exchange in which no tile sends or receives anything.
inline ipu_compiler::Phase exchange(std::vector<ipu_compiler::Transfer> transfers = {}) {
  return ipu_compiler::Phase::Exchange{std::move(transfers)};
}

// Four tiles unless a test asks otherwise; the phases keep the order given, so phase numbers are
// vector indices.
inline ipu_compiler::Schedule schedule(std::vector<ipu_compiler::Phase> phases, std::uint16_t tiles = 4) {
  ipu_compiler::Schedule out;
  out.phases = std::move(phases);
  out.tile_count = tiles;
  return out;
}

// The words sit behind a shared pointer to a const vector. The default `{1}` is not the idle-tile
// program, so the step counts as an active exchange. The profile tests show `epoch` coming back as
// a step's `third_index`.
inline ipu_compiler::LoweredExchangeStep exchange_step(std::size_t phase,
                                                       std::vector<std::uint32_t> words = {1},
                                                       std::size_t epoch = 0) {
  return {.program = std::make_shared<const std::vector<std::uint32_t>>(std::move(words)),
          .phase = phase,
          .epoch = epoch};
}

// Both the command pointer and the operation number are read from the schedule through `at()`. A
// phase or command index past the end throws `std::out_of_range` instead of building a step. Input
// addresses keep the given order and the output address defaults to 0.
inline ipu_compiler::LoweredComputeCommand compute_step(const ipu_compiler::Schedule& schedule,
                                                        std::size_t phase, std::size_t index,
                                                        std::vector<std::uint32_t> input_addresses = {},
                                                        std::uint32_t output_address = 0) {
  ipu_compiler::LoweredComputeCommand out;
  out.command = schedule.phases.at(phase).compute().commands.at(index);
  out.phase = phase;
  out.operation = schedule.phases.at(phase).compute().operation;
  out.output_address = output_address;
  for (auto a : input_addresses) out.input_addresses.push_back(a);
  return out;
}

// The phase number doubles as the operation number, so an idle step built here always reports
// operation equal to phase.
inline ipu_compiler::LoweredIdleStep idle_step(std::size_t phase) {
  return {.operation = phase, .phase = phase};
}

// Keys come back in metadata order and duplicates are kept, so `ElementsAre` checks order as well
// as presence.
inline std::vector<std::string> keys(const ipu_package::ProfileStep& step) {
  std::vector<std::string> out;
  for (const auto& entry : step.metadata) out.push_back(entry.key);
  return out;
}

// The first entry with the key wins. A missing key gives the text "<absent>", so a test can
// compare against an expected value without a separate presence check.
inline std::string value(const ipu_package::ProfileStep& step, const std::string& key) {
  for (const auto& entry : step.metadata) {
    if (entry.key == key) return entry.value;
  }
  return "<absent>";
}

}  // namespace ipu_runtime::profile_fixture

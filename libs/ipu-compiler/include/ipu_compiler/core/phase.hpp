// Phase: one lock-step step of a schedule, either a compute phase (shared
// kernel commands and the operation identifier) or an exchange phase
// (transfers executed together).
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "ipu_compiler/core/kernel_command.hpp"
#include "ipu_compiler/core/transfer.hpp"

namespace ipu_compiler {

class Phase {
 public:
  struct Compute {
    // Any number of commands per tile, in the order they were appended; a
    // command's position among the same tile's commands is its ordinal.
    std::vector<KernelCommandPtr> commands;
    // Operation identifier: equal to the compute phase's own phase number.
    std::uint64_t operation = 0;
  };
  struct Exchange {
    std::vector<Transfer> transfers;
  };

  Phase(Compute compute) : value_(std::move(compute)) {}     // NOLINT: implicit by design
  Phase(Exchange exchange) : value_(std::move(exchange)) {}  // NOLINT: implicit by design

  bool is_compute() const noexcept { return std::holds_alternative<Compute>(value_); }
  bool is_exchange() const noexcept { return std::holds_alternative<Exchange>(value_); }

  // nullptr when the phase is of the other kind.
  Compute* if_compute() noexcept { return std::get_if<Compute>(&value_); }
  const Compute* if_compute() const noexcept { return std::get_if<Compute>(&value_); }
  Exchange* if_exchange() noexcept { return std::get_if<Exchange>(&value_); }
  const Exchange* if_exchange() const noexcept { return std::get_if<Exchange>(&value_); }

  // Throw std::bad_variant_access when the phase is of the other kind.
  Compute& compute() { return std::get<Compute>(value_); }
  const Compute& compute() const { return std::get<Compute>(value_); }
  Exchange& exchange() { return std::get<Exchange>(value_); }
  const Exchange& exchange() const { return std::get<Exchange>(value_); }

  std::variant<Compute, Exchange>& value() noexcept { return value_; }
  const std::variant<Compute, Exchange>& value() const noexcept { return value_; }

 private:
  std::variant<Compute, Exchange> value_;
};

}  // namespace ipu_compiler

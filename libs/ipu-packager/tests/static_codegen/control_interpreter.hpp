// A test machine for the supervisor interpreter (the one the emulated card
// runs too): code in a word map, calls of kernels, exchange plans and static
// runtime routines recorded as events, template patch streams applied by the
// shared patch routine, compact exchange/compute run tables walked as the
// runtime does,
// clobbering registers as the static runtime contract allows. Two emissions of
// one tile program (plain, with runs, with templates) must record the same
// events.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ipu_runtime/static_codegen/generated_code.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/supervisor/supervisor_interpreter.hpp"

namespace ipu_runtime::static_codegen::test {

struct CallEvent {
  std::string target;                     // symbol name, or "plan 0x..." for an exchange plan
  std::vector<std::uint32_t> registers;   // the registers from $2 on the callee reads
  std::vector<std::uint32_t> plan_words;  // an exchange plan's words at the call
  friend bool operator==(const CallEvent&, const CallEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CallEvent& e);
};

class ControlInterpreter : private supervisor::SupervisorMachine {
 public:
  ControlInterpreter(const StaticSymbols& symbols, std::map<std::string, unsigned> kernel_registers)
      : symbols_(symbols), kernel_registers_(std::move(kernel_registers)) {
    for (const auto& [name, address] : symbols) names_[address] = name;
  }

  void store(std::uint32_t address, std::uint32_t word) override { memory_[address] = word; }
  void store(std::uint32_t address, const std::vector<std::uint32_t>& words);
  std::uint32_t load(std::uint32_t address) override;
  // An exchange plan of `words` words at `address` (its words must be stored).
  void add_plan(std::uint32_t address, std::size_t words) { plans_[address] = words; }
  // Record 0, the shared table, the patch streams and the patch table of a plan.
  void load_template(const StaticTemplatePlan& plan);
  // The words of `program` placed by `addressing`.
  void load_code(const GeneratedProgram& program, const GeneratedCodeAddressing& addressing);

  // Runs from the main program's first word to the jump to
  // `veltra_static_complete`; throws std::runtime_error on a word the
  // generator does not write, a read of unwritten memory or a runaway loop.
  std::vector<CallEvent> run();

 private:
  std::uint32_t fetch(std::uint32_t address) override;
  bool is_code(std::uint32_t target) override { return code_.contains(target); }
  supervisor::TargetOutcome take(std::uint32_t target, std::uint8_t link,
                                 supervisor::SupervisorContext& context) override;
  void record(const std::string& name, unsigned registers);
  void clobber(std::initializer_list<int> kept);
  void exchange_compute_run();
  void plan_call(std::uint32_t address);

  const StaticSymbols& symbols_;
  std::map<std::string, unsigned> kernel_registers_;
  std::map<std::uint32_t, std::string> names_;
  std::map<std::uint32_t, std::uint32_t> memory_;
  std::map<std::uint32_t, std::uint32_t> code_;
  std::map<std::uint32_t, std::size_t> plans_;
  std::uint32_t entry_ = 0;
  supervisor::SupervisorContext context_;
  std::uint32_t* regs_ = context_.registers.data();
  std::vector<CallEvent> events_;
};

}  // namespace ipu_runtime::static_codegen::test

// A test-only interpreter of generated control code. It executes exactly the
// word forms the generator writes, treats calls of kernels, exchange plans and
// static runtime routines as recorded events, applies template patch streams
// itself and walks compact exchange/compute run tables as the runtime does,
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

namespace ipu_runtime::static_codegen::test {

struct CallEvent {
  std::string target;                     // symbol name, or "plan 0x..." for an exchange plan
  std::vector<std::uint32_t> registers;   // the registers from $2 on the callee reads
  std::vector<std::uint32_t> plan_words;  // an exchange plan's words at the call
  friend bool operator==(const CallEvent&, const CallEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CallEvent& e);
};

class ControlInterpreter {
 public:
  ControlInterpreter(const StaticSymbols& symbols, std::map<std::string, unsigned> kernel_registers)
      : symbols_(symbols), kernel_registers_(std::move(kernel_registers)) {
    for (const auto& [name, address] : symbols) names_[address] = name;
  }

  void store(std::uint32_t address, std::uint32_t word) { memory_[address] = word; }
  void store(std::uint32_t address, const std::vector<std::uint32_t>& words);
  std::uint32_t load(std::uint32_t address) const;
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
  void external(std::uint32_t target, std::uint8_t link);
  void record(const std::string& name, unsigned registers);
  void clobber(std::initializer_list<int> kept);
  void patch();
  void exchange_compute_run();
  void plan_call(std::uint32_t address);

  const StaticSymbols& symbols_;
  std::map<std::string, unsigned> kernel_registers_;
  std::map<std::uint32_t, std::string> names_;
  std::map<std::uint32_t, std::uint32_t> memory_;
  std::map<std::uint32_t, std::uint32_t> code_;
  std::map<std::uint32_t, std::size_t> plans_;
  std::uint32_t entry_ = 0;
  std::uint32_t regs_[16] = {};
  std::vector<CallEvent> events_;
  bool done_ = false;
};

}  // namespace ipu_runtime::static_codegen::test

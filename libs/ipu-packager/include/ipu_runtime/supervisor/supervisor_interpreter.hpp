// The supervisor interpreter: executes a tile's generated control code word by
// word, for exactly the instruction forms the control-code generator writes
// (setzi in both forms, call, brz, br, ld32, st32, add, the exchange entry
// word and the barrier prologue). What lies behind a call or branch target
// that is not code (static runtime routines, kernels, exchange plans) is the
// machine's business: the interpreter hands it over and continues at the link
// register, stops for the machine (a synchronisation point) or ends. Used by
// the emulated card to run every tile and by the code generator's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ipu_runtime::supervisor {

// The supervisor context of one tile: registers and program counter.
struct SupervisorContext {
  std::array<std::uint32_t, 16> registers{};
  std::uint32_t program_counter = 0;
};

// What the interpreter does after the machine took a target.
enum class TargetOutcome : std::uint8_t {
  Return,    // continue at the link register's value
  Yield,     // stop the run; the next run continues at the link register's value
  Complete,  // the program has ended
};

// Memory and the non-code targets the interpreter runs against.
class SupervisorMachine {
 public:
  virtual ~SupervisorMachine() = default;
  // The word at a code address; throws when nothing executable lies there.
  virtual std::uint32_t fetch(std::uint32_t address) = 0;
  virtual std::uint32_t load(std::uint32_t address) = 0;
  virtual void store(std::uint32_t address, std::uint32_t value) = 0;
  // Whether a call or branch target is interpreted code (else it is taken).
  virtual bool is_code(std::uint32_t target) = 0;
  // Runs a routine, kernel or exchange plan at `target`; the link register
  // already holds the return address.
  virtual TargetOutcome take(std::uint32_t target, std::uint8_t link, SupervisorContext& context) = 0;
};

enum class RunEnd : std::uint8_t { Yielded, Completed };

// Runs from context.program_counter until the machine yields or completes.
// Throws ipu_runtime::RuntimeError naming the address on a word the
// generator never writes and when more than `step_limit` words run.
RunEnd run_supervisor(SupervisorContext& context, SupervisorMachine& machine, std::uint64_t step_limit);

}  // namespace ipu_runtime::supervisor

/*
 * Runs a tile's generated supervisor code word by word against a SupervisorMachine until the code
 * yields, completes or exceeds a step limit. Only the word forms handled below are accepted, and
 * anything else fails with the word and its address. Calls and register branches go through enter,
 * which either continues in code or lets the machine handle the target.
 */
#include "ipu_runtime/supervisor/supervisor_interpreter.hpp"

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::supervisor {
namespace {

using namespace ipu_runtime::static_codegen;

[[noreturn]] void unknown_word(std::uint32_t word, std::uint32_t pc) {
  fail("supervisor word 0x{:08x} at 0x{:x} is no instruction of the control code", word, pc);
}

// Jumps to a target: into code, or through the machine. Returns whether the
// run goes on.
bool enter(SupervisorContext& c, SupervisorMachine& m, std::uint32_t target, std::uint8_t link, RunEnd& end) {
  // A target outside the code is handled by the machine, and a Return outcome resumes at the
  // address held in the link register.
  if (m.is_code(target)) {
    c.program_counter = target;
    return true;
  }
  switch (m.take(target, link, c)) {
    case TargetOutcome::Return:
      c.program_counter = c.registers[link];
      return true;
    case TargetOutcome::Yield:
      c.program_counter = c.registers[link];
      end = RunEnd::Yielded;
      return false;
    case TargetOutcome::Complete:
      end = RunEnd::Completed;
      return false;
  }
  return false;
}

}  // namespace

RunEnd run_supervisor(SupervisorContext& c, SupervisorMachine& m, std::uint64_t step_limit) {
  auto& regs = c.registers;
  RunEnd end = RunEnd::Completed;
  for (std::uint64_t n = 0; n < step_limit; ++n) {
    const std::uint32_t pc = c.program_counter;
    const std::uint32_t w = m.fetch(pc);
    // The register fields sit in bits 20–23 and 16–19; the 20-bit field is a word index, shifted
    // left by 2 to give a byte address.
    const std::uint8_t r1 = (w >> 20) & 15, r2 = (w >> 16) & 15;
    const std::uint32_t target = (w & 0xFFFFF) << 2;
    // The four barrier prologue words are checked and skipped as one unit.
    if (w == kBarrierPrologue[0]) {
      for (std::uint32_t k = 1; k < 4; ++k) {
        if (m.fetch(pc + 4 * k) != kBarrierPrologue[k]) unknown_word(m.fetch(pc + 4 * k), pc + 4 * k);
      }
      c.program_counter = pc + 16;
      continue;
    }
    // Entry words are markers with no effect here.
    if (w == kExchangeEntryWord) {
      c.program_counter = pc + 4;
      continue;
    }
    switch (w >> 24) {
      case 0x19:
        // Loads the low 20 bits of the word into r1.
        regs[r1] = w & 0xFFFFF;
        c.program_counter = pc + 4;
        break;
      case 0x42:
        if ((w & 0xFF00FFFF) != kSetziShiftWord || r1 != r2) unknown_word(w, pc);
        regs[r1] <<= 12;
        c.program_counter = pc + 4;
        break;
      case 0x22:
        // Adds the sign-extended low 16 bits of the word to r2 and stores the sum in r1.
        regs[r1] = regs[r2] + static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
        c.program_counter = pc + 4;
        break;
      case 0x01:
        if ((w & 0xFF00F000) != kLd32Base) unknown_word(w, pc);
        // Offsets are counted in words: the 12-bit field is scaled by 4.
        regs[r2] = m.load(regs[r1] + 4 * (w & 0xFFF));
        c.program_counter = pc + 4;
        break;
      case 0x4F:
        if ((w & 0xFF00F000) != kSt32Base) unknown_word(w, pc);
        m.store(regs[r1] + 4 * (w & 0xFFF), regs[r2]);
        c.program_counter = pc + 4;
        break;
      case 0x18:
        // The return address goes into the link register first, so a Return outcome resumes after
        // the call.
        regs[r1] = pc + 4;
        if (!enter(c, m, target, r1, end)) return end;
        break;
      case 0x13:
        c.program_counter = regs[r1] == 0 ? target : pc + 4;
        break;
      case 0x43:
        if ((w & 0xFFFFF) != 0) unknown_word(w, pc);
        // A branch to a routine or kernel returns through the kernel link.
        if (!enter(c, m, regs[r1], kKernelLink, end)) return end;
        break;
      default:
        unknown_word(w, pc);
    }
  }
  // Reaching the limit without a yield or completion is an error.
  fail("supervisor program ran {} words without reaching a synchronisation point", step_limit);
}

}  // namespace ipu_runtime::supervisor

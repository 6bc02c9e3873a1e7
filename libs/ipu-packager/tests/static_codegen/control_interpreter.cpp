/*
 * Implements the test machine that the supervisor interpreter drives. store, add_plan, load_code
 * and load_template fill a data word map, a plan map and a code word map; run then resets the
 * registers, sets the program counter to the entry and lets run_supervisor fetch words and hand
 * each call target to take. take turns a call into a CallEvent for a kernel, a runtime routine or
 * an exchange plan, then overwrites every register the callee may change, so the events depend
 * only on what the generated code passes in registers and memory. All loading must come before
 * run, since fetch and load stop on any address that was never written.
 */
#include "control_interpreter.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"
#include "ipu_runtime/supervisor/template_patch_routine.hpp"

namespace ipu_runtime::static_codegen::test {
namespace {

// Starting value of $11, the one register that clobber restores besides the kept ones.
constexpr std::uint32_t kStackTop = 0x7F000;
// Step budget given to run_supervisor; a program that has not completed within it makes run throw.
constexpr std::size_t kStepLimit = 20'000'000;

// Every failure of the machine is reported as std::runtime_error with this message.
[[noreturn]] void stop(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// Prints the target, every register in hex, and the plan words only when there are some, e.g.
// "veltra_add ( 0x1 0x2 0x3 )"; tests use this to list failing traces.
std::ostream& operator<<(std::ostream& out, const CallEvent& e) {
  out << e.target << " (";
  for (std::uint32_t r : e.registers) out << fmt::format(" 0x{:x}", r);
  out << " )";
  if (!e.plan_words.empty()) {
    out << " [";
    for (std::uint32_t w : e.plan_words) out << fmt::format(" 0x{:x}", w);
    out << " ]";
  }
  return out;
}

// Consecutive words go 4 bytes apart from address; the address arithmetic wraps in 32 bits.
void ControlInterpreter::store(std::uint32_t address, const std::vector<std::uint32_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    memory_[address + 4 * static_cast<std::uint32_t>(i)] = words[i];
}

// Reading an address never stored is an error, so code that reads a plan or table the test did not
// set up fails at once.
std::uint32_t ControlInterpreter::load(std::uint32_t address) {
  const auto it = memory_.find(address);
  if (it == memory_.end()) stop(fmt::format("read of unwritten memory at 0x{:x}", address));
  return it->second;
}

// Record 0 is split over two segments: word j goes to the first segment while j < h, else to the
// second at offset j − h, e.g. with h = 3 word 4 lands at second_segment_addresses.front() + 4.
// Every value is resolved through the symbol table before it is stored.
void ControlInterpreter::load_template(const StaticTemplatePlan& plan) {
  const StaticTemplateResolver resolve = symbol_table_resolver(symbols_);
  const std::size_t h = plan.first_segment_words;
  // The plan must have at least one record.
  const auto& record = plan.records.front();
  for (std::size_t j = 0; j < record.size(); ++j) {
    const std::uint32_t address =
        j < h ? plan.first_segment_addresses.front() + 4 * static_cast<std::uint32_t>(j)
              : plan.second_segment_addresses.front() + 4 * static_cast<std::uint32_t>(j - h);
    store(address, resolve(record[j]));
  }
  for (std::size_t s = 0; s < plan.shared_values.size(); ++s) {
    store(plan.shared_table_address + 4 * static_cast<std::uint32_t>(s), resolve(plan.shared_values[s]));
  }
  const auto segments = template_record_segments(record.size(), h);
  // Transition 0 gets no patch stream; transition i's table entry is slot i − 1.
  for (std::size_t i = 1; i < plan.transition_patches.size(); ++i) {
    for (std::size_t j = 0; j < segments.size(); ++j) {
      store(plan.patch_stream_addresses[i][j],
            serialize_template_patch_range(segments[j].start, segments[j].end, plan.transition_patches[i],
                                           resolve));
    }
    // Only the first segment's stream address goes into the patch table, and with no segments
    // nothing is stored for the transition.
    if (!segments.empty()) {
      store(plan.patch_table_address + 4 * static_cast<std::uint32_t>(i - 1),
            plan.patch_stream_addresses[i][0]);
    }
  }
}

// Rebuilds each object's bytes little-endian, four at a time (bytes 01 02 03 04 give 0x04030201),
// keyed by the address that addressing gives the word index. The entry is the address of word 0,
// whichever object holds it.
void ControlInterpreter::load_code(const GeneratedProgram& program,
                                   const GeneratedCodeAddressing& addressing) {
  for (const CodeObject& object : program.objects) {
    for (std::uint64_t byte = object.start; byte < object.end; byte += 4) {
      std::uint32_t word = 0;
      for (int k = 0; k < 4; ++k) word |= std::uint32_t{program.code[byte + k]} << (8 * k);
      code_[generated_address(addressing, byte / 4)] = word;
    }
  }
  entry_ = generated_address(addressing, 0);
}

// Captures `registers` values from $2 on, e.g. 3 gives $2, $3 and $4; no plan words.
void ControlInterpreter::record(const std::string& name, unsigned registers) {
  events_.push_back({name, std::vector<std::uint32_t>(regs_ + 2, regs_ + 2 + registers), {}});
}

// Every register gets a marker holding its own number, then the kept registers and $11 get back
// their values from before the call. Generated code that relied on a register a callee may change
// would pass a marker into a later event, and the traces would differ.
void ControlInterpreter::clobber(std::initializer_list<int> kept) {
  std::uint32_t saved[16];
  std::copy(regs_, regs_ + 16, saved);
  for (std::uint32_t r = 0; r < 16; ++r) regs_[r] = 0xC10B0000 | r;
  for (int r : kept) regs_[r] = saved[r];
  regs_[11] = saved[11];
}

// The plan's words are read from memory at call time, so patches applied earlier show up in the
// event.
void ControlInterpreter::plan_call(std::uint32_t address) {
  const auto it = plans_.find(address);
  if (it == plans_.end()) stop(fmt::format("call of unknown address 0x{:x}", address));
  CallEvent event{fmt::format("plan 0x{:x}", address), {}, {}};
  for (std::size_t i = 0; i < it->second; ++i)
    event.plan_words.push_back(load(address + 4 * static_cast<std::uint32_t>(i)));
  events_.push_back(std::move(event));
}

// Walks the table as the runtime routine does: $2 is the pair count, $3 the table address, $4–$6
// the operands and $7 the kernel address. A table word with bit 0 set records a worker barrier
// first; the two low bits are masked off to get the plan address, e.g. 0x58001 gives a barrier,
// then plan 0x58000, then the kernel with the three operands.
void ControlInterpreter::exchange_compute_run() {
  const std::uint32_t pairs = regs_[2], table = regs_[3];
  const std::vector<std::uint32_t> operands{regs_[4], regs_[5], regs_[6]};
  const auto kernel = names_.find(regs_[7]);
  if (kernel == names_.end()) stop("exchange/compute run with an unknown kernel");
  for (std::uint32_t p = 0; p < pairs; ++p) {
    const std::uint32_t word = load(table + 4 * p);
    if (word & 1) record(std::string(kWorkerBarrierSymbol), 0);
    plan_call(word & ~3u);
    events_.push_back({kernel->second, operands, {}});
  }
}

// Only words placed by load_code can run; a branch anywhere else stops the run.
std::uint32_t ControlInterpreter::fetch(std::uint32_t address) {
  const auto it = code_.find(address);
  if (it == code_.end()) stop(fmt::format("execution left the code at 0x{:x}", address));
  return it->second;
}

// Unnamed targets are exchange plans; named ones are runtime routines or kernels. Complete ends
// the run; every other case records events, clobbers and returns so execution resumes after the
// call. Besides the link register, plans keep $9, the barrier keeps $8 and $9 and the template
// patch keeps $3.
supervisor::TargetOutcome ControlInterpreter::take(std::uint32_t target, std::uint8_t link,
                                                   supervisor::SupervisorContext&) {
  using supervisor::TargetOutcome;
  const auto named = names_.find(target);
  if (named == names_.end()) {
    plan_call(target);
    clobber({9, link});
    return TargetOutcome::Return;
  }
  const std::string& name = named->second;
  if (name == kCompleteSymbol) return TargetOutcome::Complete;
  if (name == kWorkerBarrierSymbol) {
    record(name, 0);
    clobber({8, 9, link});
  } else if (name == kRepeatCallSymbol || name == kHostRunSymbol) {
    // The repeat call reads $2–$3; the host run reads $2–$4.
    record(name, name == kRepeatCallSymbol ? 2 : 3);
    clobber({link});
  } else if (name == kTemplatePatchSymbol) {
    // The shared routine patches through this machine's store and load, so the patched plan words
    // appear in later plan events; it records no event of its own.
    supervisor::run_template_patch(*this, context_);
    clobber({3, link});
  } else if (name == kExchangeComputeRunSymbol) {
    exchange_compute_run();
    clobber({link});
  } else if (name == kSampleCycleSymbol || name == kSampleCycleNextSymbol) {
    // sample_cycle reads $2; sample_cycle_next reads no register.
    record(name, name == kSampleCycleSymbol ? 1 : 0);
    clobber({link});
  } else {
    // Any other symbol is a kernel, and the test must give its register count.
    const auto arity = kernel_registers_.find(name);
    if (arity == kernel_registers_.end()) stop("call of " + name + " whose register count is unknown");
    record(name, arity->second);
    clobber({link});
  }
  return TargetOutcome::Return;
}

std::vector<CallEvent> ControlInterpreter::run() {
  // Every register starts as its marker, and the stack register starts at kStackTop.
  for (std::uint32_t r = 0; r < 16; ++r) regs_[r] = 0xC10B0000 | r;
  regs_[11] = kStackTop;
  context_.program_counter = entry_;
  // Any end but Completed, such as reaching the step limit, is an error.
  if (supervisor::run_supervisor(context_, *this, kStepLimit) != supervisor::RunEnd::Completed)
    stop("the program did not complete");
  return events_;
}

}  // namespace ipu_runtime::static_codegen::test

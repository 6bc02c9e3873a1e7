#include "emulated_card/supervisor_tile.hpp"

#include <vector>

#include <fmt/format.h>

#include "emulated_card/exchange_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "emulated_card/host_phase_execution.hpp"
#include "emulated_card/kernels.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/supervisor/template_patch_routine.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

using ipu_runtime::supervisor::TargetOutcome;
namespace codegen = ipu_runtime::static_codegen;

constexpr std::uint64_t kStepLimit = 200'000'000;
constexpr std::uint32_t kMarkerBytes = 4096;  // longest marker text read
constexpr std::uint32_t kStartScanWords = 64;
constexpr std::uint32_t kExceptionStatus = 1u << 4;
// The emulated cycle counter: a fixed cost per supervisor word fetched and per
// kernel run (the card does not time kernels; the counter only has to be
// deterministic and to grow).
constexpr std::uint64_t kInstructionCycles = 1;
constexpr std::uint64_t kKernelCycles = 64;

}  // namespace

void SupervisorTile::start(std::uint32_t start) {
  context_ = {};
  context_.registers[11] = kSupervisorStackTop;
  context_.program_counter = start;
  stop_ = TileStop::HostPhase;
  state_.run(0);
}

TileStop SupervisorTile::advance() {
  try {
    return advance_unchecked();
  } catch (const ExecutionError&) {
    state_.trap(0, kExceptionStatus, context_.program_counter);
    throw;
  } catch (const ipu_runtime::RuntimeError& error) {
    state_.trap(0, kExceptionStatus, context_.program_counter);
    execution_fault("tile {} at 0x{:x}: {} (last target taken: {})", tile_, context_.program_counter,
                    error.display(), last_taken());
  }
}

TileStop SupervisorTile::advance_unchecked() {
  if (stop_ == TileStop::Completed) return stop_;
  if (host_phase_pending()) return stop_;  // the card has not run the phase yet
  host_run_.reset();
  if (stop_ == TileStop::HostPhase) stepped_ = false;
  if (run_) {  // the exchange of a compact run's pair is done: its kernel
    run_kernel(run_->kernel, run_->output, run_->first, run_->second);
    if (++run_->next < run_->pairs) {
      next_run_exchange();
      return stop_;
    }
    run_.reset();
  }
  const auto end = ipu_runtime::supervisor::run_supervisor(context_, *this, kStepLimit);
  // The end of the program parks the tile: its supervisor waits for the
  // host's final acknowledgement, which traps it (the card's completion).
  if (end == ipu_runtime::supervisor::RunEnd::Completed) stop_ = TileStop::Completed;
  return stop_;
}

void SupervisorTile::run_host_phase() {
  if (!host_phase_pending())
    execution_fault("tile {} at 0x{:x}: a host phase while the tile is not in a host-phase routine", tile_,
                    context_.program_counter);
  emulated_card::run_host_phase(tile_, state_.memory, host_run_->run, host_run_->next, *host_space_);
  ++host_run_->next;
}

void SupervisorTile::check(std::uint32_t address) const {
  if (address % 4 != 0 || address < kWindowStart || address >= kWindowEnd)
    execution_fault("tile {} at 0x{:x}: access of 0x{:x} outside tile memory", tile_,
                    context_.program_counter, address);
}

std::uint32_t SupervisorTile::fetch(std::uint32_t address) {
  check(address);
  cycles_ += kInstructionCycles;
  return state_.memory.read_word(address);
}

std::uint32_t SupervisorTile::load(std::uint32_t address) {
  check(address);
  return state_.memory.read_word(address);
}

void SupervisorTile::store(std::uint32_t address, std::uint32_t value) {
  check(address);
  state_.memory.write_word(address, value);
}

std::string SupervisorTile::last_taken() const {
  if (!last_taken_) return "none";
  const auto [target, link] = *last_taken_;
  const auto entry = markers_.find(target);
  const std::string what = entry != markers_.end() ? entry->second.marker.name : std::string("exchange plan");
  return fmt::format("{} at 0x{:x}, returning to 0x{:x}", what, target, link);
}

RegionKind SupervisorTile::target_kind(std::uint32_t target) const {
  const MemoryRegion* region = state_.layout.find(target);
  if (region == nullptr || (region->kind != RegionKind::Code && region->kind != RegionKind::Plan)) {
    execution_fault("tile {} at 0x{:x} jumps to 0x{:x}, which lies in {} of the loaded application", tile_,
                    context_.program_counter, target,
                    region == nullptr ? "no region" : "a data region, not code or a plan");
  }
  return region->kind;
}

bool SupervisorTile::is_code(std::uint32_t target) {
  // A target in a plan region is an exchange step; in code, an entry marker
  // (the stand-in SDK's compiled routines and kernels) runs natively and
  // anything else is control code, whatever word it starts with.
  if (target_kind(target) == RegionKind::Plan) return false;
  return fetch(target) != stand_in_sdk::kEntryTrapWord;
}

const SupervisorTile::Entry& SupervisorTile::marker(std::uint32_t target) {
  const auto cached = markers_.find(target);
  if (cached != markers_.end()) return cached->second;
  // The trap and length words, then the whole text they announce.
  std::vector<std::uint8_t> bytes(std::min(8u, kWindowEnd - target));
  state_.memory.read(target, bytes);
  if (bytes.size() == 8) {
    const std::uint32_t length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | std::uint32_t{bytes[7]} << 24;
    bytes.resize(
        std::min<std::uint64_t>(std::uint64_t{8} + std::min(length, kMarkerBytes), kWindowEnd - target));
    state_.memory.read(target, bytes);
  }
  auto parsed = stand_in_sdk::parse_entry_marker(bytes);
  if (!parsed) execution_fault("tile {} calls 0x{:x}, whose entry marker is malformed", tile_, target);
  KernelSettings settings = entry_kernel_settings(parsed->definitions, settings_);
  return markers_.emplace(target, Entry{std::move(*parsed), std::move(settings)}).first->second;
}

std::uint32_t SupervisorTile::jump_site(std::uint32_t address, const Entry& entry) {
  // The start and completion routines end in "setzi $0, address; br $0"; the
  // packager patched the address into that set-immediate.
  const std::string& name = entry.marker.name;
  const std::uint32_t first = address + entry.marker.size;
  for (std::uint32_t k = 0; k + 1 < kStartScanWords; ++k) {
    const std::uint32_t at = first + 4 * k;
    if (at + 8 > kWindowEnd) break;
    const std::uint32_t w = state_.memory.read_word(at);
    // The PRNG seed base site ("setzi $m2, seed") precedes the jump.
    if ((w & 0xFFF00000) == 0x19200000) kernel_state_.prng_seed_base = w & 0xFFFFF;
    if ((w & 0xFFF00000) == 0x19000000 && state_.memory.read_word(at + 4) == 0x43000000) return w & 0xFFFFF;
  }
  execution_fault("tile {}: {} at 0x{:x} holds no patched jump", tile_, name, address);
}

void SupervisorTile::store_completion_word(std::uint32_t address, const Entry& entry) {
  // The completion routine's patched set-immediate holds the completion
  // address (the tile's runtime base); the routine stores 1 there.
  const std::uint32_t completion = jump_site(address, entry);
  if (completion == 0)
    execution_fault("tile {}: {} at 0x{:x} holds no patched completion address", tile_, entry.marker.name,
                    address);
  store(completion, 1);
}

void SupervisorTile::sample_cycle(std::optional<std::uint32_t> slot) {
  // The sampling routines write the cycle counter at a slot of the tile's
  // sample buffer: the start (or end) sample at the address in $2, each next
  // sample one word after the last.
  if (!slot && !sample_cursor_)
    execution_fault("tile {} at 0x{:x}: a next cycle sample before the first sample", tile_,
                    context_.program_counter);
  const std::uint32_t at = slot ? *slot : *sample_cursor_;
  store(at, static_cast<std::uint32_t>(cycles_));
  sample_cursor_ = at + 4;
  ++samples_taken_;
}

void SupervisorTile::run_kernel_with(const Entry& entry) {
  const std::string& name = entry.marker.name;
  const std::string_view kernel =
      name.starts_with("veltra_") ? std::string_view(name).substr(7) : std::string_view(name);
  const NativeKernel* native = find_kernel(kernel);
  if (native == nullptr)
    execution_fault("tile {} calls kernel {}, which the emulated card does not run", tile_, kernel);
  kernel_state_.stochastic_rounding = entry.settings.stochastic_rounding;
  kernel_state_.attention = entry.settings.attention;
  KernelCall call{state_.memory, kernel_state_, tile_, {}, kernel};
  for (std::size_t r = 0; r < call.operands.size(); ++r) call.operands[r] = context_.registers[2 + r];
  (*native)(call);
  ++kernels_run_;
  cycles_ += kKernelCycles;
  stepped_ = true;
}

void SupervisorTile::run_kernel(std::uint32_t target, std::uint32_t output, std::uint32_t first,
                                std::uint32_t second) {
  if (target_kind(target) != RegionKind::Code || fetch(target) != stand_in_sdk::kEntryTrapWord)
    execution_fault("tile {}: compact run kernel 0x{:x} has no entry marker", tile_, target);
  const Entry& entry = marker(target);
  if (!entry.marker.name.starts_with("veltra_"))
    execution_fault("tile {}: compact run calls {}, not a kernel", tile_, entry.marker.name);
  context_.registers[2] = output;
  context_.registers[3] = first;
  context_.registers[4] = second;
  run_kernel_with(entry);
}

TargetOutcome SupervisorTile::next_run_exchange() {
  plan_ = state_.memory.read_word(run_->table + 4 * run_->next) & ~3u;
  stop_ = TileStop::Exchange;
  stepped_ = true;
  return TargetOutcome::Yield;
}

TargetOutcome SupervisorTile::take(std::uint32_t target, std::uint8_t link,
                                   ipu_runtime::supervisor::SupervisorContext& context) {
  auto& regs = context.registers;
  last_taken_ = {target, regs[link]};
  if (target_kind(target) == RegionKind::Plan) {  // an exchange step
    plan_ = target;
    stop_ = TileStop::Exchange;
    stepped_ = true;
    return TargetOutcome::Yield;
  }
  const Entry& entry = marker(target);
  const std::string& name = entry.marker.name;
  if (name == "veltra_static_start") {
    regs[11] = kSupervisorStackTop;
    regs[10] = jump_site(target, entry);
    return TargetOutcome::Return;
  }
  if (name == codegen::kCompleteSymbol) {
    store_completion_word(target, entry);
    return TargetOutcome::Complete;
  }
  if (name == codegen::kSampleCycleSymbol || name == codegen::kSampleCycleNextSymbol) {
    sample_cycle(name == codegen::kSampleCycleSymbol ? std::optional(regs[2]) : std::nullopt);
    return TargetOutcome::Return;
  }
  if (name == codegen::kWorkerBarrierSymbol) return TargetOutcome::Return;
  if (name == codegen::kRepeatCallSymbol || name == codegen::kHostRunSymbol) {
    if (host_space_) {  // the card runs the phases one by one at its hand-overs
      const bool active = name == codegen::kHostRunSymbol;
      host_run_ = HostRun{HostPhaseRun{active, regs[2], active ? regs[3] : 0, active ? regs[4] : regs[3]}, 0};
      if (regs[2] == 0) return TargetOutcome::Return;
      stop_ = TileStop::HostPhase;
      return TargetOutcome::Yield;
    }
    if (!stepped_) return TargetOutcome::Return;
    stop_ = TileStop::HostPhase;
    return TargetOutcome::Yield;
  }
  if (name == codegen::kTemplatePatchSymbol) {
    ipu_runtime::supervisor::run_template_patch(*this, context);
    return TargetOutcome::Return;
  }
  if (name == codegen::kExchangeComputeRunSymbol) {
    if (regs[2] == 0) return TargetOutcome::Return;
    run_ = CompactRun{regs[2], regs[3], regs[4], regs[5], regs[6], regs[7], 0};
    return next_run_exchange();
  }
  if ((name.starts_with("veltra_") && !name.starts_with("veltra_static_")) ||
      name.starts_with("__runCodelet_")) {
    run_kernel_with(entry);
    return TargetOutcome::Return;
  }
  execution_fault("tile {} calls the routine {} at 0x{:x}, which the emulated card does not know", tile_,
                  name, target);
}

}  // namespace emulated_card

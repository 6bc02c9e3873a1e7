// SupervisorTile: one tile's supervisor running its control program from tile
// memory on the shared supervisor interpreter. Call and branch targets are
// dispatched by the tile's layout (the loaded application's regions): a
// target in a plan region is an exchange step, where the tile stops until the
// card has run it; a target in code is code, except an entry marker (trap
// word and name: a routine or kernel of the stand-in SDK), which runs
// natively by its name; any other target stops the card. Host-phase routines:
// when the card drives the host phases (`drive_host_phases`), the tile stops
// in every host-phase routine until the card has run each of its phases
// (host_phase_execution.hpp); otherwise the host exchange engine moves the
// data, the tile passes them and stops at the first one after it ran a step
// (the outputs of the current invocation).
// Used by DeviceExecution.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>

#include "emulated_card/host_phase_execution.hpp"
#include "emulated_card/kernels.hpp"
#include "emulated_card/tile_state.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/supervisor/supervisor_interpreter.hpp"

namespace emulated_card {

// The supervisor stack grows down from the top of tile memory, inside the
// reserved range 0xe7bb0..0xe8000.
inline constexpr std::uint32_t kSupervisorStackTop = ipu_exchange::tile_memory::kWindowEnd;

enum class TileStop : std::uint8_t { Exchange, HostPhase, Completed };

class SupervisorTile final : private ipu_runtime::supervisor::SupervisorMachine {
 public:
  SupervisorTile(std::uint16_t physical_tile, TileState& state, const KernelSettings& settings = {})
      : tile_(physical_tile), state_(state), settings_(settings) {
    kernel_state_.stochastic_rounding = settings.stochastic_rounding;
    kernel_state_.attention = settings.attention;
  }

  // Points the supervisor at `start` with the stack at its top.
  void start(std::uint32_t start = ipu_exchange::tile_memory::kTileStartAddress);
  // Runs to the next exchange plan, the first host phase after a step, or the
  // end of the program. ExecutionError naming the tile and address on a
  // fault (the tile's supervisor then traps with an exception).
  TileStop advance();

  // From now on the tile stops in its host-phase routines, and the card runs
  // their phases with `run_host_phase` against `host` (which must outlive
  // the tile's run).
  void drive_host_phases(const HostSpace& host) noexcept { host_space_ = &host; }
  // Whether the tile sits in a host-phase routine with a phase left to run.
  bool host_phase_pending() const noexcept { return host_run_ && host_run_->next < host_run_->run.phases; }
  // Runs the next phase of the routine the tile sits in. ExecutionError when
  // no phase is pending or the phase faults.
  void run_host_phase();

  std::uint16_t tile() const noexcept { return tile_; }
  TileMemory& memory() noexcept { return state_.memory; }
  std::uint32_t plan_address() const noexcept { return plan_; }
  bool completed() const noexcept { return stop_ == TileStop::Completed; }
  std::uint64_t kernels_run() const noexcept { return kernels_run_; }
  // The emulated cycle counter: deterministic, grows with every word the
  // supervisor fetches and every kernel it runs; an exchange step brings all
  // tiles to a common count (`synchronise_cycles`).
  std::uint64_t cycles() const noexcept { return cycles_; }
  void synchronise_cycles(std::uint64_t count) noexcept { cycles_ = count; }
  std::uint64_t samples_taken() const noexcept { return samples_taken_; }
  const ipu_runtime::supervisor::SupervisorContext& context() const noexcept { return context_; }

 private:
  // An entry marker read at a call target, with the settings a kernel there
  // runs with.
  struct Entry {
    stand_in_sdk::EntryMarker marker;
    KernelSettings settings;
  };

  struct HostRun {
    HostPhaseRun run;
    std::uint32_t next;
  };

  struct CompactRun {
    std::uint32_t pairs, table, output, first, second, kernel, next;
  };

  std::uint32_t fetch(std::uint32_t address) override;
  std::uint32_t load(std::uint32_t address) override;
  void store(std::uint32_t address, std::uint32_t value) override;
  bool is_code(std::uint32_t target) override;
  ipu_runtime::supervisor::TargetOutcome take(std::uint32_t target, std::uint8_t link,
                                              ipu_runtime::supervisor::SupervisorContext& context) override;

  TileStop advance_unchecked();
  // The kind of the region holding a jump target: Code or Plan, else an
  // ExecutionError.
  RegionKind target_kind(std::uint32_t target) const;
  const Entry& marker(std::uint32_t target);
  void run_kernel(std::uint32_t target, std::uint32_t output, std::uint32_t first, std::uint32_t second);
  void run_kernel_with(const Entry& entry);
  // The immediate of the "setzi $0, x; br $0" pair after a routine's marker.
  std::uint32_t jump_site(std::uint32_t address, const Entry& entry);
  void store_completion_word(std::uint32_t address, const Entry& entry);
  // A cycle sample at `slot`, or at the slot after the last sample.
  void sample_cycle(std::optional<std::uint32_t> slot);
  ipu_runtime::supervisor::TargetOutcome next_run_exchange();
  void check(std::uint32_t address) const;
  std::string last_taken() const;

  std::uint16_t tile_;
  TileState& state_;
  ipu_runtime::supervisor::SupervisorContext context_;
  TileStop stop_ = TileStop::HostPhase;
  std::uint32_t plan_ = 0;
  bool stepped_ = false;
  std::optional<CompactRun> run_;
  const HostSpace* host_space_ = nullptr;
  std::optional<HostRun> host_run_;
  std::uint64_t kernels_run_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint64_t samples_taken_ = 0;
  std::optional<std::uint32_t> sample_cursor_;
  KernelSettings settings_;
  KernelState kernel_state_;
  absl::flat_hash_map<std::uint32_t, Entry> markers_;
  // The last call or branch target taken and its return address, for fault messages.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_taken_;
};

}  // namespace emulated_card

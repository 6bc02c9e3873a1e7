// SupervisorTile: one tile's supervisor running its control program from tile
// memory on the shared supervisor interpreter. Call targets are dispatched by
// what lies in memory: an entry marker (trap word and name) runs the routine
// or kernel of that name natively; an exchange entry word or the idle program
// is an exchange plan, where the tile stops until the card has run the
// exchange step; anything else is code. Host-phase routines are carried by
// the card's host exchange engine: the tile passes them, and stops at the
// first one after it ran a step (the outputs of the current invocation).
// Used by DeviceExecution.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>

#include "emulated_card/kernels.hpp"
#include "emulated_card/tile_state.hpp"
#include "ipu_runtime/supervisor/supervisor_interpreter.hpp"

namespace emulated_card {

inline constexpr std::uint32_t kTileStartAddress = 0x4C010;
// The supervisor stack grows down from the top of tile memory, inside the
// reserved range 0xe7bb0..0xe8000.
inline constexpr std::uint32_t kSupervisorStackTop = 0xE8000;

enum class TileStop : std::uint8_t { Exchange, HostPhase, Completed };

class SupervisorTile final : private ipu_runtime::supervisor::SupervisorMachine {
 public:
  SupervisorTile(std::uint16_t physical_tile, TileState& state, const KernelSettings& settings = {})
      : tile_(physical_tile), state_(state), settings_(settings) {
    kernel_state_.stochastic_rounding = settings.stochastic_rounding;
    kernel_state_.attention = settings.attention;
  }

  // Points the supervisor at `start` with the stack at its top.
  void start(std::uint32_t start = kTileStartAddress);
  // Runs to the next exchange plan, the first host phase after a step, or the
  // end of the program. ExecutionError naming the tile and address on a
  // fault (the tile's supervisor then traps with an exception).
  TileStop advance();

  std::uint16_t tile() const noexcept { return tile_; }
  TileMemory& memory() noexcept { return state_.memory; }
  std::uint32_t plan_address() const noexcept { return plan_; }
  bool completed() const noexcept { return stop_ == TileStop::Completed; }
  std::uint64_t kernels_run() const noexcept { return kernels_run_; }
  const ipu_runtime::supervisor::SupervisorContext& context() const noexcept { return context_; }

 private:
  // An entry marker read at a call target, with the settings a kernel there
  // runs with.
  struct Entry {
    stand_in_sdk::EntryMarker marker;
    KernelSettings settings;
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
  const Entry& marker(std::uint32_t target);
  void run_kernel(std::uint32_t target, std::uint32_t output, std::uint32_t first, std::uint32_t second);
  void run_kernel_with(const Entry& entry);
  std::uint32_t start_program_address(std::uint32_t address, const Entry& entry);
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
  std::uint64_t kernels_run_ = 0;
  KernelSettings settings_;
  KernelState kernel_state_;
  absl::flat_hash_map<std::uint32_t, Entry> markers_;
  // The last call or branch target taken and its return address, for fault messages.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_taken_;
};

}  // namespace emulated_card

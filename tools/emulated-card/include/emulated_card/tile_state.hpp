// TileState: what the emulated card knows of one tile: its seven contexts
// (state, status, program counter, $m registers), its debug block registers
// its memory, kept in pages allocated on first write so that 1472 tiles
// cost only what they hold, and the layout the loaded application gives it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "emulated_card/tile_layout.hpp"

namespace emulated_card {

inline constexpr std::uint32_t kContextCount = 7;

// Tile memory, sparse in 4 KiB pages; untouched bytes read zero. Addresses are
// the tile's own (the window of ipu_exchange/tile_memory_map.hpp,
// 0x4C000..0xE8000); callers check the range.
class TileMemory {
 public:
  static constexpr std::uint32_t kPageSize = 4096;

  std::uint32_t read_word(std::uint32_t address) const;
  void write_word(std::uint32_t address, std::uint32_t value);
  void read(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::size_t page_count() const noexcept { return pages_.size(); }

 private:
  using Page = std::array<std::uint8_t, kPageSize>;
  absl::flat_hash_map<std::uint32_t, std::unique_ptr<Page>> pages_;
};

struct ContextState {
  bool active = false;   // running or trapped
  bool trapped = false;  // sitting at a trap or an exception (stays stopped)
  bool held = false;     // stopped by a stop request until resumed
  std::uint32_t status = 0;
  std::uint32_t program_counter = 0;
  std::array<std::uint32_t, 16> m{};

  bool stopped() const noexcept { return trapped || held; }
};

class TileState {
 public:
  std::array<ContextState, kContextCount> contexts{};
  TileMemory memory;
  // The loaded application's regions of this tile (its code, plans, tables
  // and data); the supervisor dispatches jumps by it.
  TileLayout layout;

  // Debug block registers.
  std::uint32_t stop_requests = 0;
  std::uint32_t instruction_context = 0;
  std::uint32_t debug_data = 0;
  std::uint32_t debug_status = 0;
  std::uint32_t debug_control = 0;
  std::uint64_t instructions_run = 0;

  // The context-state register: bit 2c active, bit 2c+1 stopped.
  std::uint32_t context_states() const noexcept;

  // Test set-up: a running context (state 1), a trapped one (state 3) with its
  // status and program counter, an inactive one (state 0).
  void run(std::uint32_t context);
  void trap(std::uint32_t context, std::uint32_t status, std::uint32_t program_counter);
  void deactivate(std::uint32_t context);
};

}  // namespace emulated_card

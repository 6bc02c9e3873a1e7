// Tile diagnostics through the per-tile debug blocks: context states, debug
// instructions (TDI) and the reads built on them, stopping a running context
// around a read and resuming it afterwards.
#include <fmt/format.h>

#include <array>
#include <exception>

#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "wait.hpp"

namespace ipu_driver {
namespace {

// Debug instruction words: get a control register or the debug data register
// into $m0, load the word $m0 points at, put $m<r> into the debug data register.
constexpr std::uint32_t kGetProgramCounter = 0x41000000;
constexpr std::uint32_t kGetContextStatus = 0x41000001;
constexpr std::uint32_t kGetDebugData = 0x41010070;
constexpr std::uint32_t kLoadWord = 0x01F01000;
constexpr std::uint32_t kPutRegister = 0x43008070;
// Bounds for word reads: the first window word and the last whole word before kWindowEnd.
constexpr std::uint32_t kFirstTileWord = ipu_exchange::tile_memory::kWindowStart;
constexpr std::uint32_t kLastTileWord = ipu_exchange::tile_memory::kWindowEnd - 4;

// Tile debug blocks sit kTileDebugStride apart; tile 2's register is kTileDebugBase + 2 * stride +
// offset.
std::uint32_t block_register(std::uint16_t tile, std::uint32_t offset) {
  return kTileDebugBase + kTileDebugStride * std::uint32_t{tile} + offset;
}

// Tiles past the debug blocks are refused before any register is touched, with
// the register offset that tile would have used.
void check_tile(std::uint16_t tile, std::uint32_t offset) {
  if (tile > kLastDebugTile) {
    throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", block_register(tile, offset)));
  }
}

// Context bits, with shifts taken modulo 32 as the state read does.
std::uint32_t stopped_bit(std::uint32_t context) { return 1u << ((2 * context + 1) % 32); }
// Context c owns two state bits, active at 2c and stopped at 2c + 1; context 3 uses bits 6 and 7.
std::uint32_t active_bit(std::uint32_t context) { return 1u << ((2 * context) % 32); }
std::uint32_t context_bit(std::uint32_t context) { return 1u << (context % 32); }

}  // namespace

std::uint32_t Device::tile_context_state(std::uint16_t tile, std::uint32_t context) {
  check_tile(tile, kTileContextStates);
  // Returns the 2-bit field of the context: bit 0 active, bit 1 stopped.
  return (load(block_register(tile, kTileContextStates)) >> ((2 * context) % 32)) & 3;
}

// Selects the context, issues the instruction, then spins without sleeping until the busy bit
// clears; an error bit once idle throws.
void Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context, std::uint32_t instruction) {
  check_tile(tile, kTileDebugControl);
  store(block_register(tile, kTileDebugControl), kTileDebugControlValue);
  store(block_register(tile, kTileDebugContext), context);
  store(block_register(tile, kTileDebugInstruction), instruction);
  const auto deadline = deadline_after(*backend_, kTileDebugTimeout);
  for (;;) {
    const std::uint32_t status = load(block_register(tile, kTileDebugStatus));
    if ((status & kTileDebugBusy) == 0) {
      if ((status & kTileDebugErrorMask) != 0) {
        throw DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status));
      }
      return;
    }
    if (backend_->now() >= deadline) throw DriverError::timeout("TDI instruction");
  }
}

// Runs read with the context stopped. An already stopped context is read as is; otherwise its stop
// request is set, the stopped bit awaited, and afterwards the request register is restored and a
// resume issued only if the context was not requested stopped before.
template <typename Read>
std::uint32_t Device::with_context_stopped(std::uint16_t tile, std::uint32_t context, Read&& read) {
  const std::uint32_t states = block_register(tile, kTileContextStates);
  if ((load(states) & stopped_bit(context)) != 0) return read();

  const std::uint32_t requests = block_register(tile, kTileStopRequests);
  const std::uint32_t saved = load(requests);
  store(requests, saved | context_bit(context));
  const auto deadline = deadline_after(*backend_, kTileDebugTimeout);
  while ((load(states) & stopped_bit(context)) == 0) {
    if (backend_->now() >= deadline) throw DriverError::timeout("stopping tile context");
  }

  // A failing read is held until the request register is restored, then rethrown.
  std::exception_ptr failure;
  std::uint32_t result = 0;
  try {
    result = read();
  } catch (...) {
    failure = std::current_exception();
  }
  store(requests, saved);
  if ((saved & context_bit(context)) == 0) store(block_register(tile, kTileResume), context_bit(context));
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Executes the instructions in order within a stopped context and returns what they left in the
// debug data register.
std::uint32_t Device::debug_read(std::uint16_t tile, std::uint32_t context,
                                 std::span<const std::uint32_t> instructions) {
  return with_context_stopped(tile, context, [&] {
    for (std::uint32_t instruction : instructions) execute_tile_instruction(tile, context, instruction);
    return load(block_register(tile, kTileDebugData));
  });
}

std::uint32_t Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) {
  // Contexts 0 through 6 only.
  if (context > 6) throw DriverError::invalid("tile context out of range");
  check_tile(tile, kTileStopRequests);
  static constexpr std::array<std::uint32_t, 2> kInstructions{kGetContextStatus, kPutRegister};
  return debug_read(tile, context, kInstructions);
}

std::uint32_t Device::read_tile_worker_status(std::uint16_t tile, std::uint32_t worker_context) {
  if (worker_context == 0) throw DriverError::invalid("worker status requires a worker context");
  return read_tile_context_status(tile, worker_context);
}

std::uint32_t Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) {
  check_tile(tile, kTileStopRequests);
  static constexpr std::array<std::uint32_t, 2> kInstructions{kGetProgramCounter, kPutRegister};
  return debug_read(tile, context, kInstructions);
}

std::uint32_t Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t index) {
  if (index > 15) throw DriverError::invalid("M register index out of range");
  check_tile(tile, kTileStopRequests);
  // The M register index goes into bits 20 and up of the put instruction; index 5 adds 0x00500000.
  const std::array<std::uint32_t, 1> instructions{(index << 20) | kPutRegister};
  return debug_read(tile, context, instructions);
}

// Passes the address in through the debug data register, loads that word via $m0 and reads it
// back; the caller decides whether the context must be stopped first.
std::uint32_t Device::read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                std::uint32_t address) {
  check_tile(tile, kTileDebugData);
  store(block_register(tile, kTileDebugData), address);
  for (std::uint32_t instruction : {kGetDebugData, kLoadWord, kPutRegister}) {
    execute_tile_instruction(tile, context, instruction);
  }
  return load(block_register(tile, kTileDebugData));
}

std::uint32_t Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                  std::uint32_t address, bool inactive_allowed) {
  // Word-aligned addresses between kFirstTileWord and kLastTileWord only.
  if (address % 4 != 0 || address < kFirstTileWord || address > kLastTileWord) {
    throw DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address));
  }
  check_tile(tile, kTileStopRequests);
  const std::uint32_t states = load(block_register(tile, kTileContextStates));
  const bool stopped = (states & stopped_bit(context)) != 0;
  const bool inactive = (states & active_bit(context)) == 0;
  // A stopped context, or an inactive one when allowed, is read directly without touching the stop
  // requests.
  if (stopped || (inactive_allowed && inactive)) return read_tile_word_in_context(tile, context, address);
  return with_context_stopped(tile, context,
                              [&] { return read_tile_word_in_context(tile, context, address); });
}

// Reads through context 0, which is stopped around the read unless already stopped.
std::uint32_t Device::read_tile_word(std::uint16_t tile, std::uint32_t address) {
  return read_tile_word_from_context(tile, 0, address, false);
}

// Lets a word be read through a worker context that is not running without stopping it.
std::uint32_t Device::read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t worker_context,
                                                           std::uint32_t address) {
  if (worker_context == 0) throw DriverError::invalid("inactive SRAM diagnostic requires a worker context");
  return read_tile_word_from_context(tile, worker_context, address, true);
}

}  // namespace ipu_driver

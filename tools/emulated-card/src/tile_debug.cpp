// The per-tile debug blocks of the emulated card: context states, stop
// requests and resumes, and the debug instructions run through them.
#include "emulated_card/card.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

// Each tile has a 64-byte debug block, and tile n's block starts at 0x30000 + 64 × n.
constexpr std::uint32_t kDebugBlocksBase = 0x30000;
constexpr std::uint32_t kBlockSize = 64;

constexpr std::uint32_t kContextStates = 0x00;
constexpr std::uint32_t kStopRequests = 0x04;
constexpr std::uint32_t kInstruction = 0x0C;
constexpr std::uint32_t kInstructionContext = 0x10;
constexpr std::uint32_t kResume = 0x18;
constexpr std::uint32_t kDebugData = 0x1C;
constexpr std::uint32_t kDebugStatus = 0x20;
constexpr std::uint32_t kDebugControl = 0x24;

// The status shows this value while an instruction is outstanding; it stays there if the
// instruction never completes.
constexpr std::uint32_t kBusy = 0x8;
// run_instruction refuses every instruction unless the debug control register holds exactly this
// value.
constexpr std::uint32_t kArmed = 6;

constexpr std::uint32_t kGetProgramCounter = 0x41000000;
constexpr std::uint32_t kGetStatus = 0x41000001;
constexpr std::uint32_t kGetDebugData = 0x41010070;
constexpr std::uint32_t kLoadWord = 0x01F01000;
constexpr std::uint32_t kPutRegister = 0x43008070;
constexpr std::uint32_t kPutRegisterMask = 0xFF0FFFFF;  // all but the register field (bits 20-23)

// These codes are stored in the debug status after an instruction; 0 means it ran.
enum ErrorCode : std::uint32_t {
  kUnknownInstruction = 1,
  kContextRunning = 2,
  kBadAddress = 3,
  kBadContext = 4,
  kNotArmed = 5,
};

// Debug block registers with a rule; the others are plain memory.
bool has_rule(std::uint32_t within) {
  switch (within) {
    case kContextStates:
    case kStopRequests:
    case kInstruction:
    case kInstructionContext:
    case kResume:
    case kDebugData:
    case kDebugStatus:
    case kDebugControl:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t EmulatedCard::read_debug_block(std::uint32_t offset) {
  // For example, offset 0x300E0 lies 0xE0 past the base, which gives tile 3 at offset 0x20 within
  // the block, the debug status register.
  const auto tile_number = static_cast<std::uint16_t>((offset - kDebugBlocksBase) / kBlockSize);
  const std::uint32_t within = (offset - kDebugBlocksBase) % kBlockSize;
  // window_ is word-indexed, so offsets without a rule read back whatever was last written there.
  if (!has_rule(within)) return window_[offset / 4];
  const TileState* tile = find_tile(tile_number);
  if (tile == nullptr) return 0;  // an untouched tile: every context inactive, registers zero
  switch (within) {
    case kContextStates:
      return tile->context_states();
    case kStopRequests:
      return tile->stop_requests;
    case kInstructionContext:
      return tile->instruction_context;
    case kDebugData:
      return tile->debug_data;
    case kDebugStatus:
      return tile->debug_status;
    case kDebugControl:
      return tile->debug_control;
    default:
      return 0;  // write-only registers (instruction, resume) read zero
  }
}

void EmulatedCard::write_debug_block(std::uint32_t offset, std::uint32_t value) {
  const auto tile_number = static_cast<std::uint16_t>((offset - kDebugBlocksBase) / kBlockSize);
  const std::uint32_t within = (offset - kDebugBlocksBase) % kBlockSize;
  if (!has_rule(within)) {
    window_[offset / 4] = value;  // registers without a rule keep what was written
    return;
  }
  TileState& state = tile(tile_number);
  switch (within) {
    // Each set bit c holds context c, so 0b101 holds contexts 0 and 2. Bits at or above
    // kContextCount are ignored, and for tiles in tiles_never_stop only the register value is
    // kept.
    case kStopRequests:
      state.stop_requests = value;
      if (!faults_.tiles_never_stop.contains(tile_number)) {
        for (std::uint32_t c = 0; c < kContextCount; ++c) {
          if ((value >> c) & 1) state.contexts[c].held = true;
        }
      }
      return;
    // Resume clears the hold for each set bit and is not affected by the never-stop fault set.
    case kResume:
      for (std::uint32_t c = 0; c < kContextCount; ++c) {
        if ((value >> c) & 1) state.contexts[c].held = false;
      }
      return;
    case kInstructionContext:
      state.instruction_context = value;
      return;
    case kDebugData:
      state.debug_data = value;
      return;
    case kDebugControl:
      state.debug_control = value;
      return;
    case kInstruction:
      // Busy is set and the instruction is counted before it runs, so a tile in
      // tiles_never_complete stays busy with its count raised.
      state.debug_status = kBusy;
      ++state.instructions_run;
      if (faults_.tiles_never_complete.contains(tile_number)) return;  // stays busy
      run_instruction(tile_number, state, value);
      return;
    default:
      return;  // context states and status are read only
  }
}

void EmulatedCard::run_instruction(std::uint16_t tile_number, TileState& tile, std::uint32_t word) {
  // An injected error replaces the instruction: the status takes the low 3 bits of the configured
  // value and nothing runs.
  if (auto fault = faults_.debug_status_errors.find(tile_number);
      fault != faults_.debug_status_errors.end()) {
    tile.debug_status = fault->second & 7;
    return;
  }
  tile.debug_status = instruction_error(tile, word);
}

// Runs one debug instruction on the tile; its error code (0 when it ran).
std::uint32_t EmulatedCard::instruction_error(TileState& tile, std::uint32_t word) {
  // The checks run in this order: armed, then context index, then whether the context is running;
  // the first one that fails gives the error code.
  if (tile.debug_control != kArmed) return kNotArmed;
  if (tile.instruction_context >= kContextCount) return kBadContext;
  ContextState& context = tile.contexts[tile.instruction_context];
  // Inactive contexts accept instructions; an active context must be stopped.
  if (context.active && !context.stopped()) return kContextRunning;
  if (word == kGetProgramCounter) {
    context.m[0] = context.program_counter;
  } else if (word == kGetStatus) {
    context.m[0] = context.status;
  } else if (word == kGetDebugData) {
    context.m[0] = tile.debug_data;
  } else if (word == kLoadWord) {
    // Load word takes the address from m[0] and replaces it with the word read from tile memory.
    const std::uint32_t address = context.m[0];
    if (address % 4 != 0 || address < kWindowStart || address >= kWindowEnd) return kBadAddress;
    context.m[0] = tile.memory.read_word(address);
  } else if ((word & kPutRegisterMask) == kPutRegister) {
    // Bits 20-23 choose the register, so 0x43308070 copies m[3] into the debug data.
    tile.debug_data = context.m[(word >> 20) & 0xF];
  } else {
    return kUnknownInstruction;
  }
  return 0;
}

}  // namespace emulated_card

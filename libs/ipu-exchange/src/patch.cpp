// Completion of assembled programs: sender id, receive and send addresses,
// whole-program delay and send normalisation.
#include <algorithm>

#include "ipu_exchange/error.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_exchange {
namespace {

// The last aligned address a receive may target: one word below the window end.
constexpr std::uint32_t kReceiveWindowLast = tile_memory::kExchangeWindowEnd - 4;
// Send words keep address bits 2-19: tile memory lies below 1 MiB.
constexpr std::uint32_t kSendAddressLimit = 0x100000;
// A delay field n waits n + 1 cycles (see delay_word(cycles - 1) below), hence the + 1.
constexpr std::uint32_t kMaxOffsetCycles = kMaxDelayField + 1;

template <typename Words>
auto find_class(Words& words, WordClass cls) {
  return std::find_if(words.begin(), words.end(), [cls](std::uint32_t w) { return classify(w) == cls; });
}

}  // namespace

// Writes the sender id into the low 13 bits of the patched word and keeps the upper 19. Example:
// 0xABCD0000 with sender 0x123 becomes 0xABCD0123.
NineWordProgram finalize_point_receiver(const PointReceiver& receiver, std::uint16_t sender_physical) {
  if (receiver.patch_index >= receiver.words.size() || sender_physical >= 8192) {
    throw ExchangeError::schedule("point receiver patch index");
  }
  NineWordProgram out{};
  std::copy(receiver.words.begin(), receiver.words.end(), out.begin());
  std::uint32_t& w = out[receiver.patch_index];
  w = (w & 0xFFFFE000u) | sender_physical;
  return out;
}

// Clears bits 0-12, 14 and 16 of the first PIC receive, then encodes the address as a word index
// from the window start: start + 0x40 gives 0x10.
void patch_receiver_address(NineWordProgram& program, std::uint32_t address) {
  if (address % 4 != 0 || address < kReceiveWindowStart || address > kReceiveWindowLast) {
    throw ExchangeError::address(address);
  }
  const auto it = find_class(program, WordClass::PicReceive);
  if (it == program.end()) throw ExchangeError::address(address);
  *it = (*it & ~0x15FFFu) | kPicAddressFlags | (address - kReceiveWindowStart) / 4;
}

// Address bits 2-19 land in bits 3-20 of the first send, so 0x60000 gives 0xC0000; bits 0-2 and
// 21-30 are kept and bit 31 is cleared.
void patch_sender_address(NineWordProgram& program, std::uint32_t address) {
  if (address % 4 != 0 || address >= kSendAddressLimit) throw ExchangeError::address(address);
  const auto it = find_class(program, WordClass::Send);
  if (it == program.end()) throw ExchangeError::address(address);
  *it = (*it & 0x7FE00007u) | (address & 0xFFFFCu) << 1;
}

// Returns the send's index and its previous word; a span with no send gives nullopt.
std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> words) {
  const auto it = find_class(words, WordClass::Send);
  if (it == words.end()) return std::nullopt;
  const std::uint32_t previous = *it;
  *it = previous & 0x7FE00007u;
  return std::pair{static_cast<std::size_t>(it - words.begin()), previous};
}

void offset_plan(NineWordProgram& program, std::uint32_t cycles) {
  if (cycles == 0) return;
  if (program[0] != kEntryWord) throw ExchangeError::schedule("plan offset entry");
  const auto ret = std::find(program.begin() + 1, program.end(), kReturnWord);
  if (ret == program.end()) throw ExchangeError::schedule("plan offset return");
  // The return must move one place up and stay inside the nine words.
  if (ret == program.end() - 1) throw ExchangeError::schedule("plan offset range");
  if (cycles > kMaxOffsetCycles) throw ExchangeError::schedule("plan offset range");
  // Shifts words 1 through the return one slot later, leaving slot 1 free for the delay;
  // copy_backward is used because the two ranges overlap.
  std::copy_backward(program.begin() + 1, ret + 1, ret + 2);
  program[1] = delay_word(cycles - 1);
}

}  // namespace ipu_exchange

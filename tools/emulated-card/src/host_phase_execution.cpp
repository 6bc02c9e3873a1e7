// A tile's host phase: the packet copy and staged copy of its run descriptor
// and the host exchange program at the phase's program address, decoded in
// the forms the host program assembler emits (an operation head, the target
// or request entry word, the program body, the operation tail).
#include "emulated_card/host_phase_execution.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "emulated_card/execution_error.hpp"
#include "ipu_exchange/host_packets.hpp"
#include "ipu_exchange/host_program_words.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/words.hpp"
#include "ipu_runtime/host_plan/host_addresses.hpp"
#include "ipu_runtime/host_plan/run_descriptor.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

namespace ex = ipu_exchange;
namespace rt = ipu_runtime;

// The four words that close every host operation.
constexpr std::array<std::uint32_t, 4> kOperationTail = {ex::kHostTargetEntryWord, ex::kHostOperationEnd,
                                                          ex::kHostOperationSync, ex::kReturnWord};
// The longest body the card reads before it gives up on finding the tail: a
// tile-to-host transfer of one slot in small packets, with room to spare.
constexpr std::uint32_t kMaxBodyWords = 1024;

// Runs one tile's host phase against its memory and the host space; an inactive phase only has its
// program checked against the idle program. An active phase reads its run-descriptor row, copies
// the packet or request-mask words, then decodes the host program. The program holds a tile
// operation word and a sync, the target or request entry word, a body, and the four-word tail. The
// body is a lone request send, a tile-to-host program of header and data sends, or a host-to-tile
// program of packet pairs. Where a host-to-tile transfer landed feeds the staged copy.
class PhaseRunner {
 public:
  PhaseRunner(std::uint16_t tile, TileMemory& memory, const HostSpace& host)
      : tile_(tile), memory_(memory), host_(host) {}

  void idle(std::uint32_t program) {
    // Every word of the idle program must match, in order, starting at the program address.
    for (std::size_t i = 0; i < std::size(rt::kIdleHostProgram); ++i) {
      if (read(program + 4 * static_cast<std::uint32_t>(i)) != rt::kIdleHostProgram[i])
        fault(program, "an inactive host phase whose program is not the idle program");
    }
  }

  void active(const HostPhaseRun& run, std::uint32_t phase) {
    // Each phase owns kRunDescriptorWords words of the table; the row gives the staged-copy
    // destination, a counts word, and the source of the first copy.
    const std::uint32_t entry = run.table + 4 * rt::kRunDescriptorWords * phase;
    const std::uint32_t destination = read(entry);
    const std::uint32_t counts = read(entry + 4);
    const std::uint32_t source = read(entry + 8);
    // The flag bit in counts picks whether the first copy fills the packet words or the request
    // masks, and the bits above kRunDescriptorPacketShift give its word count.
    copy_words(source,
               counts & rt::kRunDescriptorPacketWordsFlag ? rt::kHostPacketWordsAddress
                                                          : rt::kHostRequestMaskAddress,
               counts >> rt::kRunDescriptorPacketShift);
    const auto landed = run_program(run.program);
    // The masked bits of counts give the staged copy's words, and zero means no staged copy. A
    // nonzero count needs a host-to-tile transfer and a nonzero destination, and copies from the
    // first address that transfer landed at.
    const std::uint32_t staged = counts & rt::kRunDescriptorCopyMask;
    if (staged == 0) return;
    if (!landed || destination == 0) fault(entry, "a staged copy without a host-to-tile transfer to copy");
    copy_words(*landed, destination, staged);
  }

 private:
  [[noreturn]] void fault(std::uint32_t address, std::string_view what) const {
    execution_fault("tile {}: host phase at 0x{:x}: {}", tile_, address, what);
  }

  std::uint32_t read(std::uint32_t address) const {
    // Words must be aligned and lie whole in the window, so the last readable word starts at
    // kWindowEnd - 4.
    if (address % 4 != 0 || address < kWindowStart || address > kWindowEnd - 4)
      fault(address, "a host plan word outside tile memory");
    return memory_.read_word(address);
  }

  void check_range(std::uint32_t address, std::uint64_t bytes) const {
    // The sum is computed in 64 bits because bytes is 64-bit, so a range cannot wrap past the end
    // check.
    if (address < kWindowStart || address + bytes > kWindowEnd)
      fault(address, "a tile range outside tile memory");
  }

  void copy_words(std::uint32_t from, std::uint32_t to, std::uint32_t words) {
    const std::uint64_t bytes = std::uint64_t{4} * words;
    check_range(from, bytes);
    check_range(to, bytes);
    std::vector<std::uint8_t> buffer(bytes);
    memory_.read(from, buffer);
    memory_.write(to, buffer);
  }

  // An empty result from the host space faults at the address of the packet that named the range.
  std::span<std::uint8_t> host_range(std::uint32_t at, std::uint64_t offset, std::uint32_t bytes) const {
    auto range = host_(offset, bytes);
    if (!range) fault(at, "a host packet outside the attached pages");
    return *range;
  }

  // The operand of a two-word send, or nothing for another word.
  static std::optional<std::uint32_t> send_operand(std::uint32_t word) {
    // Clears the operand field and compares the rest with a send of operand 0. The operand sits
    // one bit up in multiples of four, so a word carrying 0x200 there yields 0x100.
    if ((word & ~(0xFFFFCu << 1)) != ex::two_word_send(0)) return std::nullopt;
    return (word >> 1) & 0xFFFFCu;
  }

  void check_packet_tile(std::uint32_t at, std::uint32_t header, std::uint32_t descriptor) const {
    // A packet belongs to this tile only when its header's tile field names the tile and the
    // descriptor's top bit equals the tile's low bit.
    if (((header >> ex::kHeaderTileShift) & ex::kHeaderTileMask) != tile_ || descriptor >> 31 != (tile_ & 1u))
      fault(at, "a host packet for another tile");
  }

  // Decodes and runs the program at `program`; returns where a host-to-tile
  // transfer landed.
  std::optional<std::uint32_t> run_program(std::uint32_t program) {
    // The program must open with this tile's operation word and a sync before the entry word.
    if (read(program) != (ex::kHostOperationTile | (tile_ & 0x3Du)) ||
        read(program + 4) != ex::kHostOperationSync)
      fault(program, "no host operation of this tile");
    const std::uint32_t entry = read(program + 8);
    if (entry != ex::kHostTargetEntryWord && entry != ex::kHostXreqEntryWord)
      fault(program, "a host operation with an unknown entry word");
    std::vector<std::uint32_t> body;
    // Words are gathered until the last four equal the tail, which is then dropped; more than
    // kMaxBodyWords words without it faults.
    for (std::uint32_t at = program + 12;; at += 4) {
      if (body.size() > kMaxBodyWords) fault(program, "a host operation without its closing words");
      body.push_back(read(at));
      if (body.size() >= kOperationTail.size() &&
          std::equal(kOperationTail.begin(), kOperationTail.end(), body.end() - kOperationTail.size()))
        break;
    }
    body.resize(body.size() - kOperationTail.size());
    // A request operation alone sends the masks and moves no data (the card
    // does not model the exchange requests).
    if (entry == ex::kHostXreqEntryWord && body.size() == 1 &&
        send_operand(body[0]) == rt::kHostRequestMaskAddress)
      return std::nullopt;
    // Every other body needs at least four words: a count or send-start word, a sync, and the
    // close word at the end.
    if (body.size() < 4 || body[1] != ex::kHostSync || body.back() != ex::kHostCloseWord)
      fault(program, "a host operation body the card does not know");
    std::size_t next = 2;
    if (entry == ex::kHostXreqEntryWord) {  // a combined operation: the masks go first
      if (send_operand(body[2]) != rt::kHostRequestMaskAddress)
        fault(program, "a combined host operation without its request send");
      ++next;
    }
    // rest is the body after its head words, without the close word.
    const std::span<const std::uint32_t> rest(body.begin() + static_cast<std::ptrdiff_t>(next), body.end() - 1);
    // It is tile-to-host only when the body starts with the send-start word and rest's second word
    // is a data send; anything else must pass as host-to-tile.
    const bool to_host = body[0] == ex::kHostSendStart && rest.size() >= 2 &&
                         (rest[1] & 0xF8000003u) == ex::kHostDataSend;
    if (to_host) {
      send_to_host(program, rest);
      return std::nullopt;
    }
    return receive_from_host(program, body[0], rest);
  }

  std::uint32_t receive_from_host(std::uint32_t program, std::uint32_t count_word,
                                  std::span<const std::uint32_t> rest) {
    const auto staging = rest.empty() ? std::nullopt : send_operand(rest[0]);
    // The low 11 bits of the count word give the words to move. rest must be a send of the staging
    // address followed only by packet-pair long sends.
    if ((count_word & ~0x7FFu) != ex::kHostReceiveCount || !staging ||
        !std::all_of(rest.begin() + 1, rest.end(), [](std::uint32_t w) { return w == ex::kPacketPairLongSend; }))
      fault(program, "a host-to-tile program the card does not know");
    const std::uint64_t expected = std::uint64_t{4} * (count_word & 0x7FFu);
    std::uint64_t received = 0;
    std::optional<std::uint32_t> landed;
    // One packet per word of rest, each a header and descriptor pair, eight bytes apart from the
    // staging address.
    for (std::uint32_t i = 0; i < rest.size(); ++i) {
      const std::uint32_t at = *staging + 8 * i;
      const std::uint32_t header = read(at);
      const std::uint32_t descriptor = read(at + 4);
      if ((header & ex::kHeaderClassMask) != ex::kHostToTileClass) fault(at, "a packet that is not host-to-tile");
      check_packet_tile(at, header, descriptor);
      const bool large = (header & ex::kLargePacketBit) != 0;
      const std::uint32_t units = descriptor & ex::kDescriptorCountMask;
      const std::uint32_t unit = large ? ex::kLargePacketUnit : ex::kSmallPacketUnit;
      // A large packet whose count is zero carries 16 units.
      const std::uint32_t bytes = large && units == 0 ? 16 * unit : units * unit;
      const std::uint64_t offset =
          std::uint64_t{(descriptor >> ex::kDescriptorOffsetShift) & ex::kDescriptorOffsetMask} * unit;
      // The header address field counts 32-byte steps from the host window start.
      const std::uint32_t address = ex::kHostWindowStart + ((header & ex::kHeaderAddressMask) << 5);
      check_range(address, bytes);
      memory_.write(address, host_range(at, offset, bytes));
      // The first packet's address is where the transfer landed, the source of any staged copy;
      // rest is never empty here, so it is always set.
      if (!landed) landed = address;
      received += bytes;
    }
    // The packets together must carry exactly the count word's size: a count field of 8 needs 32
    // bytes.
    if (received != expected) fault(program, "host packets that do not add up to the transfer");
    return *landed;
  }

  // rest needs at least one packet pair and an even length, and must end with a one-cycle delay
  // and a send of the completion packet. The loop below stops before those last two words.
  void send_to_host(std::uint32_t program, std::span<const std::uint32_t> rest) {
    // (header send, data send) per packet, then a delay and the completion send.
    if (rest.size() < 4 || rest.size() % 2 != 0 || rest[rest.size() - 2] != ex::delay_word(1) ||
        !send_operand(rest.back()))
      fault(program, "a tile-to-host program the card does not know");
    for (std::size_t i = 0; i + 2 < rest.size(); i += 2) {
      const auto at = send_operand(rest[i]);
      const std::uint32_t data = rest[i + 1];
      if (!at || (data & 0xF8000003u) != ex::kHostDataSend)
        fault(program, "a tile-to-host program the card does not know");
      const std::uint32_t header = read(*at);
      const std::uint32_t descriptor = read(*at + 4);
      if ((header & ex::kHeaderClassMask) != ex::kTileToHostClass) fault(*at, "a packet that is not tile-to-host");
      check_packet_tile(*at, header, descriptor);
      const std::uint32_t unit = header & ex::kLargePacketBit ? ex::kLargePacketUnit : ex::kSmallPacketUnit;
      const std::uint32_t bytes = (descriptor & ex::kDescriptorCountMask) * unit;
      const std::uint64_t offset =
          std::uint64_t{(descriptor >> ex::kDescriptorOffsetShift) & ex::kDescriptorOffsetMask} * unit;
      const std::uint32_t address = (data >> 1) & 0xFFFFCu;
      // The data send's bits 21 to 26 hold its words minus one, and the packet must carry the same
      // bytes: field 3 needs 16 bytes. Zero-byte packets fault.
      if (bytes == 0 || (((data >> 21) & 0x3Fu) + 1) * 4 != bytes)
        fault(*at, "a packet whose size differs from its data send");
      check_range(address, bytes);
      // Tile bytes are copied out into the host range that the descriptor's offset and count name.
      memory_.read(address, host_range(*at, offset, bytes));
    }
    const std::uint32_t completion = read(*send_operand(rest.back()));
    const std::uint32_t tile_field = ex::kHeaderTileMask << ex::kHeaderTileShift;
    // The completion packet is compared with its tile and address fields masked out.
    if ((completion & ~tile_field & ~ex::kHeaderAddressMask) != ex::kCompletionHeader)
      fault(program, "a tile-to-host program without its completion packet");
  }

  std::uint16_t tile_;
  TileMemory& memory_;
  const HostSpace& host_;
};

}  // namespace

// One runner per call; an inactive phase is only checked, never run.
void run_host_phase(std::uint16_t tile, TileMemory& memory, const HostPhaseRun& run, std::uint32_t phase,
                    const HostSpace& host) {
  PhaseRunner runner(tile, memory, host);
  if (run.active) {
    runner.active(run, phase);
  } else {
    runner.idle(run.program);
  }
}

}  // namespace emulated_card

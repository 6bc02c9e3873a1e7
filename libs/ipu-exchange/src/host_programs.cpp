/*
 * Assembles host exchange programs from the packet plans of host_packets. The host-to-tile program
 * sends the staged header and descriptor pairs. The tile-to-host program sends each packet's
 * header pair and then its data, ending with a completion packet. The xreq program sends two tile
 * masks built from the target list. The wrap functions frame a program that ends in the return
 * word as a host operation: a tile head, sync and entry word go before its body, and a fixed
 * four-word tail replaces its return. Every refusal throws ExchangeError HostPacket or Schedule.
 */
#include "ipu_exchange/host_programs.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/host_packets.hpp"
#include "ipu_exchange/host_program_words.hpp"
#include "ipu_exchange/words.hpp"

namespace ipu_exchange {
namespace {

// The largest address a send word holds (bits 2-19).
constexpr std::uint32_t kMaxSendAddress = 0xFFFFC;

// A send word keeps address bits 2-19 only, so any address above 0xFFFFC would be cut short.
// Alignment is not checked here; two_word_send drops bits 0-1.
void check_send_operand(std::uint32_t address) {
  if (address > kMaxSendAddress) throw ExchangeError::schedule("send instruction operand");
}

void check_tile(std::uint16_t tile) {
  if (tile > kMaxHostTile) throw ExchangeError::host_packet();
}

// A tile that a packet header (the completion packet) will carry.
void check_header_tile(std::uint16_t tile) {
  if (tile > kMaxHeaderTile) throw ExchangeError::host_packet();
}

// The four words that close every host operation.
void push_operation_tail(std::vector<std::uint32_t>& out) {
  // The caller's return word is dropped before this tail is added, so each wrapped operation ends
  // in exactly one return word.
  out.insert(out.end(), {kHostTargetEntryWord, kHostOperationEnd, kHostOperationSync, kReturnWord});
}

// The mask keeps bits 0 and 2-5 of the tile and drops bit 1 and everything above. For example,
// tile 7 gives 0x19800605, and tile 66 (0x42) gives 0x19800600.
std::uint32_t operation_head(std::uint16_t tile) { return kHostOperationTile | (tile & 0x3Du); }

}  // namespace

HostToTileProgram assemble_host_to_tile_target_program(std::uint16_t tile, std::uint32_t tile_address,
                                                       std::uint32_t host_offset, std::uint32_t length,
                                                       std::uint32_t staging_address) {
  // The plan runs first, so its transfer checks (non-zero length, alignment, tile) fire before the
  // staging checks. A refused length of 0 also means at least one packet comes back.
  const std::vector<HostPacket> packets = plan_host_to_tile(tile, tile_address, host_offset, length);
  if (staging_address % 8 != 0) throw ExchangeError::host_packet();
  check_send_operand(staging_address);

  HostToTileProgram out;
  // The receive count is in words; a 4096-byte transfer gives 0x19800400. The two-word send sends
  // the first header and descriptor pair from the staging address.
  out.program = {kHostReceiveCount | length / 4, kHostSync, two_word_send(staging_address)};
  // One long send per further packet, each continuing the send by two words. Three packets give a
  // two-word send plus two long sends. packets.size() is at least 1, so the subtraction cannot
  // wrap.
  out.program.insert(out.program.end(), packets.size() - 1, kPacketPairLongSend);
  out.program.insert(out.program.end(), {kHostCloseWord, kReturnWord});

  out.packet_words.reserve(2 * packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const bool last = i + 1 == packets.size();
    // The host-to-tile headers (0xEC000200 and 0xCC000200) have bits 26 and 27 set; they are
    // cleared on every header except the last.
    out.packet_words.push_back(last ? packets[i].header : packets[i].header & ~kLastHeaderBits);
    out.packet_words.push_back(packets[i].descriptor);
  }
  return out;
}

TileToHostProgram assemble_tile_to_host_target_program(std::uint16_t tile, std::uint32_t tile_address,
                                                       std::uint32_t host_offset, std::uint32_t length,
                                                       std::uint32_t staging_address,
                                                       std::uint32_t completion_address) {
  const std::vector<HostPacket> packets = plan_tile_to_host(tile, tile_address, host_offset, length);
  if (staging_address % 8 != 0) throw ExchangeError::host_packet();

  TileToHostProgram out;
  for (const HostPacket& p : packets)
    out.packet_words.insert(out.packet_words.end(), {p.header, p.descriptor});
  // Below 0x40000000 words, 4 * size still fits in 32 bits before the checked add.
  if (out.packet_words.size() >= 0x40000000u) throw ExchangeError::host_packet();
  // The completion pair lands right after all header pairs. With staging 0x50000 and three packets
  // (six words), it lands at 0x50018.
  const auto completion_at =
      ipu_common::checked_add(staging_address, static_cast<std::uint32_t>(4 * out.packet_words.size()));
  if (!completion_at) throw ExchangeError::host_packet();
  check_header_tile(tile);
  if (completion_address < kHostWindowStart || completion_address > kHostWindowLast ||
      completion_address % 32 != 0) {
    throw ExchangeError::host_packet();
  }
  // The tile goes in bits 15-25 and the address in 32-byte units above the host window;
  // kHostWindowStart + 0x40 encodes as 2. The following descriptor carries only tile bit 0 in bit
  // 31.
  out.packet_words.push_back(kCompletionHeader | std::uint32_t{tile} << 15 |
                             (completion_address - kHostWindowStart) >> 5);
  out.packet_words.push_back(std::uint32_t{tile & 1u} << 31);

  out.program = {kHostSendStart, kHostSync};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // No overflow check is needed here: each header address lies below completion_at, which was
    // already checked.
    const std::uint32_t header_at = staging_address + static_cast<std::uint32_t>(8 * i);
    check_send_operand(header_at);
    out.program.push_back(two_word_send(header_at));
    if (packets[i].tile_address > 0xFFFFF) throw ExchangeError::schedule("send instruction operand");
    // The count field is size / 4 - 1. The 256-byte large limit of plan_tile_to_host keeps it at
    // most 63 (kMaxSendField); a 256-byte packet gives 63.
    out.program.push_back(kHostDataSend | (packets[i].size / 4 - 1) << 21 |
                          (packets[i].tile_address & 0xFFFFCu) << 1);
  }
  if (*completion_at > 0xFFFFF) throw ExchangeError::schedule("send instruction operand");
  // delay_word(1) lasts two cycles before the completion pair is sent.
  out.program.insert(out.program.end(),
                     {delay_word(1), two_word_send(*completion_at), kHostCloseWord, kReturnWord});
  return out;
}

HostXreqProgram assemble_host_xreq_program_for_targets(std::span<const std::uint16_t> targets,
                                                       std::uint32_t address) {
  if (targets.empty() || address % 8 != 0) throw ExchangeError::host_packet();
  HostXreqProgram out;
  for (const std::uint16_t t : targets) {
    check_tile(t);
    // Row is taken from bits 6-11 and the pair from bit 1. Tile 0x342 gives row 13 and pair 1, so
    // mask 1, bit 3.
    const std::uint32_t row = (t >> 6) & 63u;
    const std::uint32_t pair = (t >> 1) & 1u;
    // Mask 0 holds rows 0-11, mask 1 rows 12-27; a row beyond (only above the
    // C600's tiles) has no bit.
    const std::uint32_t mask = row < 12 ? 0 : 1;
    const std::uint32_t bit = 2 * (row - 12 * mask) + pair;
    // Rows 28 and above would give bit 32 or more in mask 1 and are refused rather than shifted
    // out. Duplicate targets, or tiles sharing a row and pair, just set the same bit.
    if (bit >= 32) throw ExchangeError::host_packet();
    out.masks[mask] |= 1u << bit;
  }
  check_send_operand(address);
  // The program only sends the two masks, which the caller places at `address`.
  out.program = {two_word_send(address), kReturnWord};
  return out;
}

std::vector<std::uint32_t> wrap_host_operation(std::uint16_t tile, std::span<const std::uint32_t> program,
                                               std::uint32_t entry_word) {
  if (program.empty() || program.back() != kReturnWord) {
    throw ExchangeError::schedule("host target operation return");
  }
  check_tile(tile);
  std::vector<std::uint32_t> out = {operation_head(tile), kHostOperationSync, entry_word};
  out.insert(out.end(), program.begin(), program.end() - 1);
  push_operation_tail(out);
  return out;
}

std::vector<std::uint32_t> wrap_host_target_operation(std::uint16_t tile,
                                                      std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kHostTargetEntryWord);
}

std::vector<std::uint32_t> wrap_host_xreq_operation(std::uint16_t tile,
                                                    std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kHostXreqEntryWord);
}

std::vector<std::uint32_t> wrap_combined_host_operation(std::uint16_t tile,
                                                        std::span<const std::uint32_t> program,
                                                        std::uint32_t send_address) {
  // The return check runs before the length check, so a short program without a return reports the
  // return reason.
  if (program.empty() || program.back() != kReturnWord) {
    throw ExchangeError::schedule("local host operation return");
  }
  if (program.size() < 3 || send_address % 8 != 0)
    throw ExchangeError::schedule("local host operation prefix");
  check_tile(tile);
  check_send_operand(send_address);
  // The program's first two words stay ahead of the send of the two words at `send_address`.
  // Program {a, b, c, return} becomes head, sync, xreq entry, a, b, send, c, tail.
  std::vector<std::uint32_t> out = {operation_head(tile), kHostOperationSync, kHostXreqEntryWord,
                                    program[0],           program[1],         two_word_send(send_address)};
  out.insert(out.end(), program.begin() + 2, program.end() - 1);
  push_operation_tail(out);
  return out;
}

}  // namespace ipu_exchange

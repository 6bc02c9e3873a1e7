// Plan decoding and the matching of receives to sends for one exchange step.
#include "emulated_card/exchange_execution.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <optional>

#include "emulated_card/execution_error.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_exchange/words.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

// Decodes each tile's exchange plan into timed sends and receives, then carries out one exchange
// step by pairing every receive with the send it must have come from. decode_plan checks the
// plan's entry word and feeds each following word to a Decoder. The Decoder keeps a running cycle
// count and turns send, long-send, receive and delay words into PlanSend and PlanReceive records
// until the return word. execute_exchange_step decodes all participants' plans in parallel and
// matches receives to sends by start cycle. It checks counts and ranges, copies out the sender
// bytes, and only then writes them into the receivers.
constexpr std::uint32_t kReturnWord = 0x43A00000;
// An XPIC receive whose low 13 bits equal this value opens no new receive; any other value there
// is taken as the sending tile.
constexpr std::uint32_t kContinuationSender = 0x640;
// Bounds a plan at this many words including the entry word, so a plan whose return word never
// comes faults rather than being scanned to the window end.
constexpr std::size_t kMaxPlanWords = 1 << 16;

// Walks one plan word by word; cycle is the plan-relative time after each word, and sends and
// receives are stamped with it. A receive is built across three words: an XPIC receive opens it, a
// PIC receive may patch its address, and the next delay closes it with its duration.
struct Decoder {
  const TileMemory& memory;
  std::uint16_t tile;
  std::uint32_t cycle = 0;
  DecodedPlan plan;
  std::optional<PlanReceive> open;  // a receive waiting for its closing delay
  // True only right after a send or long send, so that a long send can add its words to the send
  // just before it.
  bool after_send = false;

  void advance(std::uint32_t address, std::uint32_t cycles) {
    // Checked before adding so the count faults instead of wrapping; at cycle UINT32_MAX - 3, a
    // word of 5 cycles faults.
    if (cycle > UINT32_MAX - cycles)
      execution_fault("exchange plan of tile {} at 0x{:x} overflows its cycle count", tile, address);
    cycle += cycles;
  }

  void word(std::uint32_t address, std::uint32_t w) {
    // Captured and cleared first, so every word other than a send or long send ends the chain a
    // long send may extend.
    const bool send_continues = after_send;
    after_send = false;
    if ((w & 0xFFF80000) == 0x40A00000) {  // delay
      // The low 19 bits hold the delay minus one, so a field of 4 advances 5 cycles. The open
      // receive's duration is taken after this advance and so includes the closing delay.
      advance(address, (w & 0x7FFFF) + 1);
      if (open) {
        open->duration = cycle - open->arrival;
        plan.receives.push_back(*open);
        open.reset();
      }
    } else if ((w & 0xFC000000) == 0x60000000) {  // PIC receive
      // Only the first PIC receive into a still-zero address is used. The address is the receive
      // window start plus four bytes per unit of the low 13 bits, so a field of 3 gives the start
      // + 12; it counts as patched only when both bits of 0x14000 are set.
      if (open && !open->address_patched && open->address == 0) {
        open->address = ipu_exchange::kReceiveWindowStart + 4 * (w & 0x1FFF);
        open->address_patched = (w & 0x14000) == 0x14000;
      }
      // Bits 19 to 25 hold this word's cycles minus one.
      advance(address, ((w >> 19) & 0x7F) + 1);
    } else if ((w & 0xFC000000) == 0x64000000) {  // XPIC receive
      const std::uint32_t n = (w >> 14) & 0xFFF;
      const std::uint32_t low = w & 0x1FFF;
      // Bits 14 to 25 plus one give this word's cycles, and the arrival is the cycle after them.
      advance(address, n + 1);
      if (low != kContinuationSender) {
        if (open)
          execution_fault(
              "exchange plan of tile {} at 0x{:x}: a receive starts before the previous one closed", tile,
              address);
        // Opens with the sender from the low 13 bits, the current cycle as arrival, and zero
        // address and duration until later words fill them.
        open = PlanReceive{static_cast<std::uint16_t>(low), cycle, 0, 0, false};
      }
    } else if ((w & 0xF8000000) == 0x70000000) {  // long send
      if (!send_continues)
        execution_fault("exchange plan of tile {} at 0x{:x}: a long send follows no send", tile, address);
      // Bits 21 to 26 form the low six bits of the count and bits 14 to 19 the high six; fields 1
      // and 2 give n = 129, adding 130 words to the previous send.
      const std::uint32_t n = ((w >> 21) & 63) | (((w >> 14) & 63) << 6);
      plan.sends.back().count += n + 1;
      advance(address, n + 1);
      after_send = true;
    } else if ((w & 0xF8000000) == 0x78000000) {  // send
      const std::uint32_t n = (w >> 21) & 63;
      // A send starts at the current cycle, carries bits 21 to 26 plus one words, and reads from
      // bits 3 to 20 taken as a word index, times four for the byte address.
      plan.sends.push_back({cycle, n + 1, ((w >> 3) & 0x3FFFF) << 2});
      advance(address, n + 1);
      after_send = true;
    } else {
      execution_fault("exchange plan of tile {} holds the unknown word 0x{:08x} at 0x{:x}", tile, w, address);
    }
  }
};

// One pending write: the bytes a receiver gets, read from the sender before any write of the step.
struct Copy {
  std::uint16_t receiver;  // index into the participants
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;  // the received words, little-endian
};

// The row is bits 6 to 10 of the physical tile number; tile 130 lies in row 2.
std::uint32_t row(std::uint16_t physical) { return (physical >> 6) & 31; }

}  // namespace

// Returns an empty plan when the first word is the idle word. Otherwise the walk starts at the
// word after the entry word and ends at the return word. It faults if a receive is still open
// there, or if the window end or kMaxPlanWords comes first.
DecodedPlan decode_plan(const TileMemory& memory, std::uint16_t tile, std::uint32_t address) {
  if (address % 4 != 0 || address < kWindowStart || address >= kWindowEnd)
    execution_fault("exchange plan address 0x{:x} of tile {} is outside tile memory", address, tile);
  const std::uint32_t first = memory.read_word(address);
  if (first == kIdlePlanWord) return {};
  if (first != kPlanEntryWord)
    execution_fault("tile {} calls 0x{:x} as an exchange plan, but it starts with 0x{:08x}", tile, address,
                    first);
  Decoder decoder{memory, tile};
  for (std::size_t i = 1; i < kMaxPlanWords; ++i) {
    const std::uint32_t at = address + 4 * static_cast<std::uint32_t>(i);
    if (at >= kWindowEnd) break;
    const std::uint32_t w = memory.read_word(at);
    if (w == kReturnWord) {
      if (decoder.open)
        execution_fault("exchange plan of tile {} at 0x{:x} ends inside a receive", tile, address);
      return std::move(decoder.plan);
    }
    decoder.word(at, w);
  }
  execution_fault("exchange plan of tile {} at 0x{:x} has no return word", tile, address);
}

void execute_exchange_step(std::span<const ExchangeParticipant> participants, std::uint64_t step) {
  // Plans are decoded in parallel but kept in participant order, so plans[i] belongs to
  // participants[i].
  const std::vector<DecodedPlan> plans =
      ipu_common::parallel_map_ordered(participants.size(), [&](std::size_t i) {
        return decode_plan(*participants[i].memory, participants[i].tile, participants[i].plan_address);
      });
  absl::flat_hash_map<std::uint16_t, std::size_t> index;
  // Maps tile number to participant index; if a tile appears twice, its later index wins.
  for (std::size_t i = 0; i < participants.size(); ++i) index[participants[i].tile] = i;

  // Reads every received word from its sender before anything is written.
  const std::vector<std::vector<Copy>> copies =
      ipu_common::parallel_map_ordered(participants.size(), [&](std::size_t i) {
        const std::uint16_t receiver = participants[i].tile;
        std::vector<Copy> out;
        for (const PlanReceive& receive : plans[i].receives) {
          const auto sender = index.find(receive.sender);
          // The matching send must have started this many cycles before the arrival: with arrival
          // 50 and a time_to_mux of 10 it must start at cycle 39.
          const std::int64_t start =
              std::int64_t{receive.arrival} - ipu_exchange::time_to_mux(receive.sender, receiver) - 1;
          const PlanSend* send = nullptr;
          if (sender != index.end()) {
            // If several sends of the sender start on that cycle, the last one in its plan is
            // taken.
            for (const PlanSend& s : plans[sender->second].sends)
              if (s.start_cycle == start) send = &s;
          }
          if (send == nullptr)
            execution_fault(
                "exchange step {}: tile {} receives at 0x{:x} from tile {} (arrival cycle {}), which sends "
                "nothing then",
                step, receiver, receive.address, receive.sender, receive.arrival);
          // The receive's duration, less twice the receiver's row and a fixed 57 cycles, gives the
          // words it takes. A duration of 100 on a row-2 tile expects 100 - 4 - 57 = 39 words.
          const std::int64_t expected = std::int64_t{receive.duration} - 2 * row(receiver) - 57;
          if (expected != send->count)
            execution_fault("exchange step {}: tile {} receives {} words at 0x{:x} but tile {} sends {}",
                            step, receiver, expected, receive.address, receive.sender, send->count);
          if (!receive.address_patched)
            execution_fault(
                "exchange step {}: tile {} receives from tile {} without a patched receive address", step,
                receiver, receive.sender);
          // Computed in 64 bits so a large count cannot wrap past the window check.
          if (receive.address + 4 * std::uint64_t{send->count} >
              ipu_exchange::tile_memory::kExchangeWindowEnd)
            execution_fault(
                "exchange step {}: tile {} receive at 0x{:x} of {} words leaves the receive window", step,
                receiver, receive.address, send->count);
          const std::uint64_t source_end = send->address + 4 * std::uint64_t{send->count};
          if (send->address < kWindowStart || source_end > kWindowEnd)
            execution_fault("exchange step {}: tile {} sends from 0x{:x}, outside tile memory", step,
                            receive.sender, send->address);
          // The participant index i is stored, not the tile number, so the write pass can reach
          // the receiver's memory directly.
          Copy copy{static_cast<std::uint16_t>(i), receive.address, std::vector<std::uint8_t>(4 * send->count)};
          participants[sender->second].memory->read(send->address, copy.bytes);
          out.push_back(std::move(copy));
        }
        // Sorting by address lets each copy be checked only against its neighbour; 8 bytes at
        // 0x100 followed by a copy at 0x104 faults.
        std::sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.address < b.address; });
        for (std::size_t k = 1; k < out.size(); ++k) {
          const Copy& before = out[k - 1];
          if (before.address + before.bytes.size() > out[k].address)
            execution_fault("exchange step {}: tile {} receives twice into the word at 0x{:x}", step,
                            receiver, out[k].address);
        }
        return out;
      });
  // Writes run only after every read above, so a tile that both sends and receives in this step
  // sends what it held before the step, whatever the thread order.
  ipu_common::parallel_for_index(participants.size(), [&](std::size_t i) {
    for (const Copy& copy : copies[i]) participants[i].memory->write(copy.address, copy.bytes);
  });
}

}  // namespace emulated_card

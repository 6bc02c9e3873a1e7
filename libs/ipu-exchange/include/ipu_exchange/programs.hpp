// Tile programs of one tile-to-tile copy: the point-to-point and multicast
// builders (members of Topology, declared in topology.hpp), the operations
// that complete them with the sender id and the send and receive addresses,
// the whole-program delay used for later waves, and the send normalisation
// that lets programs be compared by shape. The exchange lowering drives them;
// the graph packager normalises send words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_exchange/topology.hpp"
#include "ipu_exchange/words.hpp"

namespace ipu_exchange {

// The receiver side of a point-to-point copy before the sender id is filled
// in: word `patch_index` (always 1) takes the sender's physical id.
struct PointReceiver {
  std::uint32_t patch_index = 1;
  std::array<std::uint32_t, 8> words{};

  friend bool operator==(const PointReceiver&, const PointReceiver&) = default;
};

// The programs of one copy to one receiver, built with zero addresses.
struct PointToPointExchange {
  NineWordProgram sender{};
  PointReceiver receiver;
};

// The programs of one copy to several receivers, built with zero addresses:
// one receiver program per receiver, in the order of the receiver list.
struct MulticastExchange {
  std::vector<NineWordProgram> receivers;
  NineWordProgram sender{};
};

// The receiver's nine-word program with the sender's physical id in its
// first XPIC word. Schedule "point receiver patch index" when the patch index
// is not below 8 or the id not below 8192.
NineWordProgram finalize_point_receiver(const PointReceiver& receiver, std::uint16_t sender_physical);

// Writes the receive address (4-aligned, 0x50000..=0x57FFC) into the first PIC
// receive word; Address when the address is out of the window or the program
// has no PIC receive. The program is unchanged on failure.
void patch_receiver_address(NineWordProgram& program, std::uint32_t address);

// Writes the send address (4-aligned, below 0x100000: the send word keeps
// address bits 2-19 only) into the first send word; Address when the address
// does not fit or the program has no send. Unchanged on failure.
void patch_sender_address(NineWordProgram& program, std::uint32_t address);

// Clears the address field of the first send word of `words`; returns its
// index and previous value, or nothing when there is no send word.
std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> words);

// Delays a whole program by `cycles` (at most 0x80000) by inserting a delay
// word after the entry word. Schedule "plan offset entry", "plan offset
// return" or "plan offset range" when that cannot be done; unchanged then.
void offset_plan(NineWordProgram& program, std::uint32_t cycles);

}  // namespace ipu_exchange

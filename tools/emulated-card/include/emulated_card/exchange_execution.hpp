// Exchange execution: one exchange step of the emulated card. Every taking
// part tile's plan is decoded from its memory as it stands (templates patch
// plans at run time); each receive (sender id and arrival cycle of its first
// XPIC wait, address of its PIC receive) is matched to the send of that
// sender whose start cycle plus the sender-to-receiver latency plus one is the
// arrival, and the sent words are copied from sender to receiver memory.
// Multicast (one send, several receivers) and the idle program fall out of
// the same rules. Used by the card's device execution.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "emulated_card/tile_state.hpp"

namespace emulated_card {

inline constexpr std::uint32_t kIdlePlanWord = 0x40C00000;
inline constexpr std::uint32_t kPlanEntryWord = 0x41800003;

struct PlanSend {
  std::uint32_t start_cycle = 0;
  std::uint32_t count = 0;  // words, long sends included
  std::uint32_t address = 0;
};

struct PlanReceive {
  std::uint16_t sender = 0;      // physical tile
  std::uint32_t arrival = 0;     // cycle the first XPIC wait ends
  std::uint32_t duration = 0;    // cycles from the arrival to the end of its closing delay
  std::uint32_t address = 0;     // receive address
  bool address_patched = false;  // the PIC word carries bits 14 and 16
};

struct DecodedPlan {
  std::vector<PlanSend> sends;
  std::vector<PlanReceive> receives;
};

// The plan at `address` of `tile`'s memory. ExecutionError on a plan that is
// neither the idle program nor an exchange program, or holds an unknown word.
DecodedPlan decode_plan(const TileMemory& memory, std::uint16_t tile, std::uint32_t address);

// One tile taking part in an exchange step.
struct ExchangeParticipant {
  std::uint16_t tile = 0;  // physical
  std::uint32_t plan_address = 0;
  TileMemory* memory = nullptr;
};

// Runs exchange step `step` (counted from 0 in the run) over the participants,
// in parallel. ExecutionError, with nothing written, when a receive has no
// matching send, its word count differs from the send's, its address was
// never patched or leaves the receive window, or two receives write one word
// of a tile; each message names the tile, the step and the address.
void execute_exchange_step(std::span<const ExchangeParticipant> participants, std::uint64_t step);

}  // namespace emulated_card

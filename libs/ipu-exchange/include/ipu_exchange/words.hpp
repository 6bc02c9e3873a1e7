// Exchange instruction words: the fixed control words, the classes of timed
// words with their bit fields, and the cycle count of a word list. Used by
// every program builder of the encoder and by the exchange and tile-program
// lowering.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_exchange {

// First word of every tile-to-tile program.
inline constexpr std::uint32_t kEntryWord = 0x41800003;
// Entry word of a host target operation.
inline constexpr std::uint32_t kHostTargetEntryWord = 0x41800007;
// Entry word of a host xreq operation.
inline constexpr std::uint32_t kHostXreqEntryWord = 0x4180000F;
// Word before the return of a host target program.
inline constexpr std::uint32_t kHostCloseWord = 0x41800000;
// Last word of every program.
inline constexpr std::uint32_t kReturnWord = 0x43A00000;

// Largest field of each timed word class (the word lasts field + 1 cycles).
inline constexpr std::uint32_t kMaxDelayField = 0x7FFFF;
inline constexpr std::uint32_t kMaxPicField = 127;
inline constexpr std::uint32_t kMaxXpicField = 4095;
inline constexpr std::uint32_t kMaxSendField = 63;
inline constexpr std::uint32_t kMaxLongSendField = 4095;

// Direction code of a send to several receivers and of a multicast long send.
inline constexpr std::uint32_t kMulticastDirection = 3;

// Low bits of every XPIC word after a receiver program's first one.
inline constexpr std::uint32_t kXpicContinuation = 0x640;
// Bits 14 and 16 of a PIC receive that has its address.
inline constexpr std::uint32_t kPicAddressFlags = 0x14000;
// Start of the exchange receive window of a tile: receive addresses are word
// offsets from the staging window's start.
inline constexpr std::uint32_t kReceiveWindowStart = tile_memory::kExchangeWindowStart;

// A tile program of one copy: the entry word, up to seven words, the return
// word, zero words after it.
using NineWordProgram = std::array<std::uint32_t, 9>;

enum class WordClass : std::uint8_t { Delay, PicReceive, XpicReceive, LongSend, Send, Other };

// The class of a word, tested as delay, PIC receive, XPIC receive, long send,
// send; the entry, return and host words are Other.
constexpr WordClass classify(std::uint32_t w) noexcept {
  if ((w & 0xFFF80000u) == 0x40A00000u) return WordClass::Delay;
  if ((w & 0xFC000000u) == 0x60000000u) return WordClass::PicReceive;
  if ((w & 0xFC000000u) == 0x64000000u) return WordClass::XpicReceive;
  if ((w & 0xF8000000u) == 0x70000000u) return WordClass::LongSend;
  if ((w & 0xF8000000u) == 0x78000000u) return WordClass::Send;
  return WordClass::Other;
}

// Field extraction: the n of a word of the named class (cycles minus one).
constexpr std::uint32_t delay_field(std::uint32_t w) noexcept { return w & 0x7FFFFu; }
constexpr std::uint32_t pic_field(std::uint32_t w) noexcept { return (w >> 19) & 0x7Fu; }
constexpr std::uint32_t xpic_field(std::uint32_t w) noexcept { return (w >> 14) & 0xFFFu; }
constexpr std::uint32_t send_field(std::uint32_t w) noexcept { return (w >> 21) & 0x3Fu; }
constexpr std::uint32_t long_send_field(std::uint32_t w) noexcept {
  return ((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6);
}

// Cycles one word takes: field + 1 for a timed word, 0 for anything else.
constexpr std::uint32_t word_cycles(std::uint32_t w) noexcept {
  switch (classify(w)) {
    case WordClass::Delay:
      return delay_field(w) + 1;
    case WordClass::PicReceive:
      return pic_field(w) + 1;
    case WordClass::XpicReceive:
      return xpic_field(w) + 1;
    case WordClass::LongSend:
      return long_send_field(w) + 1;
    case WordClass::Send:
      return send_field(w) + 1;
    case WordClass::Other:
      return 0;
  }
  return 0;
}

// Word builders; each takes the field n (the word lasts n + 1 cycles), masked
// to the field's width. Callers check ranges first.
constexpr std::uint32_t delay_word(std::uint32_t n) noexcept { return 0x40A00000u | (n & 0x7FFFFu); }
// A PIC receive without address (bits 14 and 16 clear).
constexpr std::uint32_t pic_word(std::uint32_t n) noexcept { return 0x60000000u | ((n & 0x7Fu) << 19); }
// An XPIC receive with its low 13 bits (sender id or 0x640).
constexpr std::uint32_t xpic_word(std::uint32_t n, std::uint32_t low) noexcept {
  return 0x64000000u | ((n & 0xFFFu) << 14) | (low & 0x1FFFu);
}
// A send of n + 1 words with a zero address field.
constexpr std::uint32_t send_word(std::uint32_t n, std::uint32_t direction) noexcept {
  return 0x78000000u | ((n & 0x3Fu) << 21) | (direction & 7u);
}
// A long send continuing a send by n + 1 words (n has 12 bits).
constexpr std::uint32_t long_send_word(std::uint32_t n, std::uint32_t direction) noexcept {
  return 0x70000000u | ((n & 63u) << 21) | (((n >> 6) & 63u) << 14) | (direction & 7u);
}
// A two-word send (n = 1, direction 3) from `address` (bits 2-19 kept).
constexpr std::uint32_t two_word_send(std::uint32_t address) noexcept {
  return 0x78200003u | ((address & 0xFFFFCu) << 1);
}

// Total cycles of a word list, summed in order; ExchangeError::Schedule
// "plan event horizon overflow" when the sum exceeds 32 bits.
std::uint32_t plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace ipu_exchange

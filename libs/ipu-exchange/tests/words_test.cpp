/*
 * Tests the word encoders and decoders: classify and word_cycles for each kind of word, the
 * builders for delay, wait and send words, and plan_event_cycles. plan_event_cycles sums the
 * cycles of a word sequence and refuses a total that does not fit in 32 bits.
 */
#include "ipu_exchange/words.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

TEST(Words, ClassesAndCycleCounts) {
  struct Case {
    std::uint32_t word;
    WordClass cls;
    std::uint32_t cycles;
  };
  // A timed word lasts its field plus one, so delay field 0x7FFFF gives 0x80000 cycles. A long
  // send's two six-bit parts combine as 64 × high + low + 1, so 63 and 63 give 4096. Entry,
  // return, host and zero words take no cycles.
  const Case cases[] = {
      {0x40A7FFFF, WordClass::Delay, 0x80000},    {0x40A00000, WordClass::Delay, 1},
      {0x63F80000, WordClass::PicReceive, 128},    // field 127
      {0x641C0000, WordClass::XpicReceive, 113},   // field 112
      {0x67FFC000, WordClass::XpicReceive, 4096},  // field 4095
      {0x77EFC003, WordClass::LongSend, 4096},     // both six-bit parts 63
      {0x70200003, WordClass::LongSend, 2},        // low part 1
      {0x70004003, WordClass::LongSend, 65},       // high part 1
      {0x7FE00001, WordClass::Send, 64},           // n = 63
      {kEntryWord, WordClass::Other, 0},          {kHostTargetEntryWord, WordClass::Other, 0},
      {kHostXreqEntryWord, WordClass::Other, 0},  {kHostCloseWord, WordClass::Other, 0},
      {kReturnWord, WordClass::Other, 0},         {0x19800600, WordClass::Other, 0},
      {0x438080A6, WordClass::Other, 0},          {0, WordClass::Other, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.word), c.cls) << std::hex << c.word;
    EXPECT_EQ(word_cycles(c.word), c.cycles) << std::hex << c.word;
  }
}

TEST(Words, BuildersRoundTripTheirFields) {
  EXPECT_EQ(delay_word(0x8B), 0x40A0008Bu);
  EXPECT_EQ(xpic_word(112, 0), 0x641C0000u);
  EXPECT_EQ(xpic_word(1, kXpicContinuation), 0x64004640u);
  EXPECT_EQ(pic_word(49), 0x61880000u);
  EXPECT_EQ(send_word(1, 1), 0x78200001u);
  EXPECT_EQ(two_word_send(0x60000), 0x782C0003u);
  // Long-send fields from 0 to 4095 come back unchanged, and the direction sits in the low three
  // bits.
  for (std::uint32_t n : {0u, 1u, 63u, 64u, 1000u, 4095u}) {
    const std::uint32_t w = long_send_word(n, kMulticastDirection);
    EXPECT_EQ(classify(w), WordClass::LongSend);
    EXPECT_EQ(long_send_field(w), n);
    EXPECT_EQ(w & 7u, kMulticastDirection);
  }
}

TEST(Words, PlanEventCyclesSumsInOrder) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  const std::vector<std::uint32_t> program = {kEntryWord, 0x40A0008B, 0x78200001, kReturnWord, 0, 0};
  // Delay field 0x8B lasts 0x8C cycles and a send with n = 1 lasts 2; the entry, return and zero
  // words add nothing.
  EXPECT_EQ(plan_event_cycles(program), 0x8Cu + 2u);
}

TEST(Words, PlanEventCyclesRefusesToWrap) {
  // 8192 delays of 0x80000 cycles add up to exactly 2^32.
  std::vector<std::uint32_t> words(8191, 0x40A7FFFF);
  words.push_back(0x40A7FFFE);
  EXPECT_EQ(plan_event_cycles(words), 0xFFFFFFFFu);
  // One more cycle would make 2^32, so the sum throws instead of wrapping to 0.
  words.back() = 0x40A7FFFF;
  try {
    (void)plan_event_cycles(words);
    FAIL();
  } catch (const ExchangeError& e) {
    EXPECT_EQ(e, ExchangeError::schedule("plan event horizon overflow"));
  }
}

}  // namespace
}  // namespace ipu_exchange

/*
 * Tests PlanProgramBuilder, which joins nine-word exchange rows into one timed program and closes
 * it with finish(). The first row is kept as is except for its return word. Each later row loses
 * its entry and return words. Its first timed event is shortened so that it still ends at the same
 * cycle of the whole program, counted after the horizon already reached. finish() adds at most one
 * delay to reach the requested total, then the return word. row() and with_horizon() build the
 * inputs, and error_of() captures the ExchangeError that each refused call throws.
 */
#include "ipu_exchange/plan_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_exchange/programs.hpp"
#include "test_support.hpp"

namespace ipu_exchange {
namespace {

using ::testing::ElementsAre;

// Builds a nine-word row: the entry word, up to seven body words, then the return word, with zeros
// after it; at() throws if the body has more than seven words, since the return must still fit at
// index 8.
NineWordProgram row(std::initializer_list<std::uint32_t> body) {
  NineWordProgram out{};
  out[0] = kEntryWord;
  std::size_t i = 1;
  for (std::uint32_t w : body) out.at(i++) = w;
  out.at(i) = kReturnWord;
  return out;
}

// A builder whose horizon is `h` cycles (one delay row).
PlanProgramBuilder with_horizon(std::uint32_t h) {
  PlanProgramBuilder b;
  // A delay word with field n lasts n + 1 cycles, so field h - 1 makes the horizon exactly h; for
  // example, h = 7 uses delay_word(6).
  b.append_scheduled_row(row({delay_word(h - 1)}));
  EXPECT_EQ(b.horizon(), h);
  return b;
}

TEST(PlanBuilder, EmptyPlan) {
  // With nothing appended, finish(0) adds only the return, while finish(5) first inserts a delay
  // of field 4, which spans the 5 missing cycles.
  EXPECT_THAT(PlanProgramBuilder().finish(0), ElementsAre(0x41800003, 0x43A00000));
  EXPECT_THAT(PlanProgramBuilder().finish(5), ElementsAre(0x41800003, 0x40A00004, 0x43A00000));
}

TEST(PlanBuilder, FirstRowIsAppendedUnchanged) {
  // A point-to-point sender starts with its send when the latency is 112.
  const NineWordProgram sender = c600().point_to_point(logical_of(1440), logical_of(0), 1).sender;
  PlanProgramBuilder b;
  b.append_scheduled_row(sender);
  // The first row's words come through unchanged except its return, which only finish() writes;
  // the horizon is then just the sum of the row's event cycles.
  EXPECT_THAT(b.words(), ElementsAre(kEntryWord, sender[1], sender[2]));
  EXPECT_EQ(b.horizon(), plan_event_cycles(sender));
  const std::uint32_t horizon = b.horizon();
  // Closing at exactly the horizon needs no delay, so only the return is added.
  EXPECT_THAT(std::move(b).finish(horizon), ElementsAre(kEntryWord, sender[1], sender[2], kReturnWord));
}

TEST(PlanBuilder, LaterRowsKeepTheirEventTimes) {
  // Delay: field n after horizon n + 1 overlaps; after horizon n one cycle is left.
  {
    // The row's delay of field 10 ends at cycle 11, which equals the horizon, so no cycle is left
    // for it and the row is refused as an overlap.
    PlanProgramBuilder b = with_horizon(11);
    EXPECT_EQ(error_of([&] {
                b.append_scheduled_row(row({delay_word(10), 0x78000001}));
              }),
              ExchangeError::schedule("overlapping tile exchange roles"));
  }
  {
    PlanProgramBuilder b = with_horizon(10);
    // After horizon 10 the same delay is cut to field 0, one cycle, so the send still starts at
    // cycle 11; the horizon becomes 10 + 1 + 1 once the one-cycle send is counted.
    b.append_scheduled_row(row({delay_word(10), 0x78000001}));
    EXPECT_THAT(b.words(), ElementsAre(kEntryWord, delay_word(9), delay_word(0), 0x78000001));
    EXPECT_EQ(b.horizon(), 12u);
  }
  // XPIC wait with field 112 after horizon 40 keeps field 72; the words before
  // the first timed word stay in place.
  {
    PlanProgramBuilder b = with_horizon(40);
    // The untimed 0x19800001 before the wait is kept. The 113-cycle XPIC wait loses the 40 cycles
    // already elapsed, leaving 73 cycles (field 72), and the PIC wait's 50 cycles follow
    // unchanged, for a total of 40 + 73 + 50.
    b.append_scheduled_row(row({0x19800001, xpic_word(112, 5), pic_word(49)}));
    EXPECT_THAT(b.words(),
                ElementsAre(kEntryWord, delay_word(39), 0x19800001, xpic_word(72, 5), pic_word(49)));
    EXPECT_EQ(b.horizon(), 40u + 73u + 50u);
  }
  // PIC wait of 50 cycles after horizon 20 keeps 30 cycles.
  {
    PlanProgramBuilder b = with_horizon(20);
    // Bits outside the PIC wait field, here 0x14010, survive the shortening; only the wait
    // changes, from field 49 to field 29.
    b.append_scheduled_row(row({pic_word(49) | 0x14010}));
    EXPECT_EQ(b.words().back(), pic_word(29) | 0x14010);
    EXPECT_EQ(b.horizon(), 50u);
  }
  {
    PlanProgramBuilder b = with_horizon(50);
    // A 50-cycle wait after horizon 50 would end at the horizon itself, so it is refused, just as
    // the 11-cycle delay was after horizon 11.
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(row({pic_word(49)})); }),
              ExchangeError::schedule("overlapping tile exchange roles"));
  }
}

TEST(PlanBuilder, RowStartingWithASend) {
  const NineWordProgram sender = c600().point_to_point(logical_of(1440), logical_of(0), 64).sender;
  // With count 64 the sender's first word after the entry is a send, not a delay.
  ASSERT_EQ(classify(sender[1]), WordClass::Send);
  {
    PlanProgramBuilder b = with_horizon(10);
    // The send would end at cycle 64, after horizon 10, but a send cannot be shortened, so the row
    // is refused for not starting with a delay.
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(sender); }),
              ExchangeError::schedule("first scheduled event is not a delay"));
  }
  {
    PlanProgramBuilder b = with_horizon(64);
    // At horizon 64 the send ends at the horizon, and the overlap error is reported instead of the
    // delay error.
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(sender); }),
              ExchangeError::schedule("overlapping tile exchange roles"));
  }
  {
    PlanProgramBuilder b = with_horizon(5);
    // A long send is refused in the same way as a plain send; only a leading delay or wait can
    // absorb the elapsed horizon.
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(row({long_send_word(5, 3)})); }),
              ExchangeError::schedule("first scheduled event is not a delay"));
  }
}

TEST(PlanBuilder, RowShapeErrors) {
  // Each row breaks one shape rule: the first has a host-target entry word in place of the
  // exchange entry, the second has no return word anywhere, and the last holds only untimed words.
  NineWordProgram no_entry = row({delay_word(1)});
  no_entry[0] = kHostTargetEntryWord;
  NineWordProgram no_return = {kEntryWord, 1, 2, 3, 4, 5, 6, 7, 8};
  const NineWordProgram return_last = {kEntryWord, 0, 0, 0, 0, 0, 0, 0, kReturnWord};
  const NineWordProgram untimed = row({0x19800001, 0x438080A6});
  {
    PlanProgramBuilder b;
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(no_entry); }),
              ExchangeError::schedule("exchange row entry"));
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(no_return); }),
              ExchangeError::schedule("exchange row return"));
    b.append_scheduled_row(return_last);  // a return in word 8 is fine
    b.append_scheduled_row(row({}));      // accepted while nothing has happened
    // Rows without timed events add no cycles: the horizon stays 0, the seven zeros of return_last
    // are kept as words, and the empty row adds nothing.
    EXPECT_EQ(b.horizon(), 0u);
    EXPECT_THAT(b.words(), ElementsAre(kEntryWord, 0, 0, 0, 0, 0, 0, 0));
  }
  {
    PlanProgramBuilder b = with_horizon(3);
    // Once the horizon is above zero, a row needs a timed event to line up against it, so both an
    // empty row and a row with only untimed words are refused.
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(row({})); }),
              ExchangeError::schedule("exchange row has no timed event"));
    EXPECT_EQ(error_of([&] { b.append_scheduled_row(untimed); }),
              ExchangeError::schedule("exchange row has no timed event"));
  }
}

TEST(PlanBuilder, FinishClosesAtTheTotal) {
  {
    PlanProgramBuilder b = with_horizon(7);
    EXPECT_THAT(std::move(b).finish(7), ElementsAre(kEntryWord, delay_word(6), kReturnWord));
  }
  {
    PlanProgramBuilder b = with_horizon(7);
    // A gap of 0x80000 cycles is the most that one delay word spans, encoded as field 0x7FFFF.
    EXPECT_THAT(std::move(b).finish(7 + 0x80000),
                ElementsAre(kEntryWord, delay_word(6), 0x40A7FFFF, kReturnWord));
  }
  {
    PlanProgramBuilder b = with_horizon(7);
    // A total below the horizon is refused.
    EXPECT_EQ(error_of([&] { (void)std::move(b).finish(6); }),
              ExchangeError::schedule("plan horizon precedes tile events"));
  }
  // A closing wait longer than one delay word holds is refused, not masked
  // into a short one.
  {
    PlanProgramBuilder b = with_horizon(7);
    EXPECT_EQ(error_of([&] { (void)std::move(b).finish(7 + 0x80001); }),
              ExchangeError::schedule("plan closing delay range"));
  }
}

}  // namespace
}  // namespace ipu_exchange

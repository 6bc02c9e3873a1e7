/*
 * Tests the assemblers that build point-to-point and multicast exchange programs on the C600
 * layout. It also tests the free functions that finish receiver programs, patch send and receive
 * addresses, clear a send's address, and shift a plan by a leading delay. Programs are checked
 * word by word and through plan_event_cycles, which sums the cycles of the timed words. The cycle
 * sums let timing rules be checked directly, such as a send starting at 112 minus the pair's
 * latency. Error cases check which ExchangeError each bad input raises, and that a refused patch
 * leaves the program unchanged.
 */
#include "ipu_exchange/programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_exchange/error.hpp"
#include "test_support.hpp"

namespace ipu_exchange {
namespace {

using ::testing::ElementsAre;

// The cycle of the program at which the word at `index` starts.
std::uint32_t start_cycle(std::span<const std::uint32_t> words, std::size_t index) {
  // Counts only the words before index, so the result is the cycle at which that word begins;
  // entry and other untimed words add nothing.
  return plan_event_cycles(words.first(index));
}

TEST(PointToPoint, Tile0ToTile1CountTwoAndItsPatchedForms) {
  // Logical 0 is physical 0 and logical 1 is physical 2, with latency -28, so the sender first
  // waits 112 - (-28) = 140 cycles (delay field 0x8B) before its two-word send.
  const PointToPointExchange x = c600().point_to_point(0, 1, 2);
  EXPECT_THAT(x.sender, ElementsAre(0x41800003, 0x40A0008B, 0x78200001, 0x43A00000, 0, 0, 0, 0, 0));
  EXPECT_EQ(x.receiver.patch_index, 1u);
  // The receiver runs 113 + 2 + 50 + 7 = 172 cycles, which matches 113 + 2R + 57 + count with row
  // R = 0 and count 2.
  EXPECT_THAT(x.receiver.words,
              ElementsAre(0x41800003, 0x641C0000, 0x64004640, 0x61880000, 0x40A00006, 0x43A00000, 0, 0));

  // Finalizing with value 0 fills in the word at patch_index and widens the eight words to nine,
  // with the ninth staying zero.
  NineWordProgram receiver = finalize_point_receiver(x.receiver, 0);
  EXPECT_EQ(receiver[8], 0u);
  // The receive address goes into the PIC word: (0x50040 - 0x50000) / 4 = 0x10 lands in its low
  // bits, together with 0x14000.
  patch_receiver_address(receiver, 0x50040);
  EXPECT_EQ(receiver[3], 0x61894010u);
  NineWordProgram sender = x.sender;
  // The send address is stored shifted left by one: 0x60000 << 1 = 0xC0000 is or-ed into
  // 0x78200001.
  patch_sender_address(sender, 0x60000);
  EXPECT_EQ(sender[2], 0x782C0001u);
}

TEST(PointToPoint, CountBoundsAndSendSplit) {
  // The counts straddle the boundaries: a plain send holds at most 64 words, so 65 is the first
  // count that needs a long send, and 4148 is the largest count accepted.
  for (std::uint32_t count : {1u, 52u, 53u, 64u, 65u, 4148u}) {
    const PointToPointExchange x = c600().point_to_point(0, 1, count);
    // Sent words add up to the count: a send plus at most one long send.
    std::uint32_t sent = 0;
    for (std::uint32_t w : x.sender) {
      if (classify(w) == WordClass::Send || classify(w) == WordClass::LongSend) sent += word_cycles(w);
    }
    EXPECT_EQ(sent, count) << count;
    const bool has_long =
        std::ranges::any_of(x.sender, [](std::uint32_t w) { return classify(w) == WordClass::LongSend; });
    EXPECT_EQ(has_long, count > 64) << count;
  }
  // Count 65 splits into a 64-cycle send plus a long send of field 0, which lasts one cycle.
  EXPECT_EQ(c600().point_to_point(0, 1, 65).sender[3], 0x70000001u);  // long send n = 0, direction 1
  // Both counts just outside the valid range are refused, and the error carries the count.
  for (std::uint32_t count : {0u, 4149u}) {
    EXPECT_EQ(error_of([&] { (void)c600().point_to_point(0, 1, count); }), ExchangeError::count(count));
  }
}

TEST(PointToPoint, ErrorsInCheckOrder) {
  // Here the sender and receiver are the same tile, yet the count error is reported, so the count
  // is checked first. Duplicate tiles are checked next, then the sender's tile id, then the
  // receiver's.
  EXPECT_EQ(error_of([] { (void)c600().point_to_point(3, 3, 0); }), ExchangeError::count(0));
  EXPECT_EQ(error_of([] { (void)c600().point_to_point(3, 3, 1); }), ExchangeError::duplicate_tile());
  EXPECT_EQ(error_of([] { (void)c600().point_to_point(1472, 1473, 1); }), ExchangeError::tile(1472));
  EXPECT_EQ(error_of([] { (void)c600().point_to_point(0, 1473, 1); }), ExchangeError::tile(1473));
}

TEST(PointToPoint, ReceiverTimingAcrossCountClasses) {
  // The receive ends 113 + 2R + 57 + count cycles in, R the receiver's row.
  const std::uint16_t receivers[] = {1, 2, 45, 700};
  for (std::uint16_t receiver : receivers) {
    // The receiver's physical row; for example, logical 2 is physical 64, which lies in row 1.
    const auto row = static_cast<std::uint32_t>(physical_row(c600().physical(receiver)));
    for (std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 4148u}) {
      const PointToPointExchange x = c600().point_to_point(0, receiver, count);
      EXPECT_EQ(plan_event_cycles(x.receiver.words), 113 + 2 * row + 57 + count)
          << "receiver " << receiver << " count " << count;
    }
  }
  // With count 52 the middle waits take 53 + 1 cycles, so 113 + 53 + 1 + 57 = 224, which equals
  // 113 + 2·1 + 57 + 52.
  const PointToPointExchange x52 = c600().point_to_point(0, 2, 52);  // physical 64, row 1
  EXPECT_THAT(x52.receiver.words,
              ElementsAre(0x41800003, 0x641C0000, pic_word(52), 0x64000640, 0x40A00038, 0x43A00000, 0, 0));
  // Count 53 keeps the same shape with the PIC wait one cycle longer: 113 + 54 + 1 + 57 = 225.
  const PointToPointExchange x53 = c600().point_to_point(0, 2, 53);
  EXPECT_THAT(x53.receiver.words,
              ElementsAre(0x41800003, 0x641C0000, pic_word(53), 0x64000640, 0x40A00038, 0x43A00000, 0, 0));
}

TEST(PointToPoint, SendLinesUpWithTheSlowestPair) {
  // From physical 1440 to physical 0 the latency is 112: no leading delay,
  // and a one-word copy ends with a delay of 5 cycles.
  const PointToPointExchange x = c600().point_to_point(logical_of(1440), logical_of(0), 1);
  // Latency 112 is the largest over all C600 pairs, so this pair needs no leading delay; the send
  // lasts one cycle and the trailing delay of field 4 adds five more.
  EXPECT_THAT(x.sender, ElementsAre(0x41800003, send_word(0, direction(1440, 0)), 0x40A00004, 0x43A00000, 0,
                                    0, 0, 0, 0));

  // For any pair the send word starts at cycle 112 - f, so the receiver's
  // first wait (113 cycles) ends f + 1 cycles after it.
  for (std::uint16_t receiver : {1, 46, 800, 1471}) {
    const PointToPointExchange p = c600().point_to_point(0, receiver, 3);
    const std::int32_t f = time_to_mux(0, c600().physical(receiver));
    const std::size_t send_index =
        p.sender[1] == send_word(2, direction(0, c600().physical(receiver))) ? 1 : 2;
    // For receiver 1 (physical 2, f = -28) the send begins at 112 + 28 = 140, right after the
    // delay of field 0x8B.
    EXPECT_EQ(static_cast<std::int32_t>(start_cycle(p.sender, send_index)), 112 - f) << receiver;
  }
}

TEST(PointToPoint, LogsDebugEvent) {
  ipu_common::log::ScopedCapture capture;
  (void)c600().point_to_point(4, 9, 17);
  const auto events = capture.find("assembled point-to-point exchange");
  // Exactly one matching event is expected, with the logical ids and the count stored as integer
  // fields.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ipu_exchange");
  EXPECT_EQ(events[0].level, ipu_common::log::Level::Debug);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("sender_logical")), 4u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("receiver_logical")), 9u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("count")), 17u);
}

TEST(Multicast, Tile0ToTiles1And2) {
  const std::vector<std::uint16_t> receivers = {1, 2};
  ipu_common::log::ScopedCapture capture;
  // With offset 0, the sender waits 31 cycles (delay field 0x1E) before the two-cycle send that
  // both receivers take.
  const MulticastExchange x = c600().multicast(0, receivers, 2, 0);
  EXPECT_THAT(x.sender, ElementsAre(0x41800003, 0x40A0001E, 0x78200003, 0x43A00000, 0, 0, 0, 0, 0));
  ASSERT_EQ(x.receivers.size(), 2u);
  // Each receiver's first wait field is its latency plus the 31-cycle start. Receiver 1 (physical
  // 2, latency -28) gets 3, and receiver 2 gets 0.
  EXPECT_THAT(x.receivers[0],
              ElementsAre(0x41800003, 0x6400C000, 0x64004640, 0x61894000, 0x40A00006, 0x43A00000, 0, 0, 0));
  EXPECT_THAT(x.receivers[1],
              ElementsAre(0x41800003, 0x64000000, 0x64004640, 0x61994000, 0x40A00006, 0x43A00000, 0, 0, 0));

  const auto events = capture.find("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  // The receiver list is logged as one formatted string, unlike the integer fields.
  EXPECT_EQ(std::get<std::string>(*events[0].field("receiver_logical")), "[1, 2]");
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("schedule_offset")), 0u);
}

TEST(Multicast, ReceiverProgramsByCount) {
  // Receiver logical 3 is physical 66 (row 1); the sender is physical 0.
  const std::vector<std::uint16_t> receivers = {3};
  const std::uint32_t sender_id = 0;
  struct Case {
    std::uint32_t count;
    std::vector<std::uint32_t> body;  // words 2.. up to and with the return
  };
  // Each count uses a different receive shape: a lone PIC wait for 1, an extra XPIC continuation
  // for 2, a trailing one-cycle XPIC for 52, and a longer XPIC tail for 100. Every PIC word
  // carries the 0x14000 bits.
  const Case cases[] = {
      {1, {pic_word(53) | 0x14000, 0x40A00005, 0x43A00000}},
      {2, {0x64004640, pic_word(51) | 0x14000, 0x40A00006, 0x43A00000}},
      {52, {pic_word(52) | 0x14000, 0x64000640, 0x40A00038, 0x43A00000}},
      {100, {pic_word(53) | 0x14000, xpic_word(47, 0x640), 0x40A00038, 0x43A00000}},
  };
  const std::int32_t f = time_to_mux(0, 66);
  for (const auto& c : cases) {
    const MulticastExchange x = c600().multicast(0, receivers, c.count, 2);
    // The send's start cycle is the schedule offset 2 plus a start delay of -f when the latency is
    // negative, and no delay otherwise.
    const std::uint32_t start = 2 + static_cast<std::uint32_t>(std::max(0, -f));
    const auto& prog = x.receivers.at(0);
    EXPECT_EQ(prog[0], kEntryWord);
    // The first wait lasts until the data reaches the receiver, at f + start, and names the
    // sender's physical id 0 in its low field.
    EXPECT_EQ(prog[1], xpic_word(static_cast<std::uint32_t>(f) + start, sender_id)) << c.count;
    for (std::size_t i = 0; i < c.body.size(); ++i)
      EXPECT_EQ(prog[2 + i], c.body[i]) << c.count << " word " << i;
    // Words after the return stay zero.
    for (std::size_t i = 2 + c.body.size(); i < 9; ++i) EXPECT_EQ(prog[i], 0u);
  }
}

TEST(Multicast, DirectionCodesAndStartDelay) {
  // One receiver: its own direction in the send, 3 in the long send.
  const std::vector<std::uint16_t> one = {1};
  const MulticastExchange x = c600().multicast(0, one, 65, 0);
  EXPECT_EQ(x.sender[2] & 7u, direction(0, 2));
  // 0x70000003 is a long send of field 0, one cycle, so 64 + 1 = 65 words go out.
  EXPECT_EQ(x.sender[3], 0x70000003u);

  // Receivers whose latencies are all non-negative need no start delay; a
  // short copy is padded to 6 cycles.
  const std::vector<std::uint16_t> receivers = {logical_of(0)};
  // The only receiver has latency 112, so there is no start delay and the sender begins with its
  // send.
  const MulticastExchange y = c600().multicast(logical_of(1440), receivers, 1, 0);
  EXPECT_THAT(y.sender, ElementsAre(0x41800003, send_word(0, direction(1440, 0)), 0x40A00004, 0x43A00000, 0,
                                    0, 0, 0, 0));
  // The wait field 112 is start 0 plus latency 112.
  EXPECT_EQ(y.receivers[0][1], xpic_word(112, 1440));  // waits for the sender's physical id
}

TEST(Multicast, Errors) {
  const std::vector<std::uint16_t> ok = {1, 2};
  EXPECT_EQ(error_of([&] { (void)c600().multicast(0, ok, 4149, 0); }), ExchangeError::count(4149));
  EXPECT_EQ(error_of([&] { (void)c600().multicast(1472, ok, 1, 0); }), ExchangeError::tile(1472));
  // Each bad receiver set raises the same receiver_set error: an empty set, a set holding the
  // sender, one repeating a tile, or one with an out-of-range id.
  const std::vector<std::vector<std::uint16_t>> bad_sets = {{}, {1, 0}, {1, 2, 1}, {1, 1472}};
  for (const auto& set : bad_sets) {
    EXPECT_EQ(error_of([&] { (void)c600().multicast(0, set, 1, 0); }), ExchangeError::receiver_set());
  }
  EXPECT_EQ(error_of([&] { (void)c600().multicast(0, ok, 1, 4096); }),
            ExchangeError::schedule("multicast start cycle"));
  // From physical 1440 to physical 0 the latency is 112: a start of 4000
  // encodes but the receiver would wait until cycle 4112.
  const std::vector<std::uint16_t> slowest = {logical_of(0)};
  // 3983 + 112 = 4095 is accepted, while 3984 + 112 = 4096 is refused as a receive cycle.
  EXPECT_NO_THROW((void)c600().multicast(logical_of(1440), slowest, 1, 3983));
  EXPECT_EQ(error_of([&] { (void)c600().multicast(logical_of(1440), slowest, 1, 3984); }),
            ExchangeError::schedule("multicast receive cycle"));
  // A start just below 2^32 raises the start-cycle error, not the receive-cycle one.
  EXPECT_EQ(error_of([&] { (void)c600().multicast(0, ok, 1, 0xFFFFFFF0u); }),
            ExchangeError::schedule("multicast start cycle"));
}

TEST(Patching, ReceiveWindowBounds) {
  const NineWordProgram base = finalize_point_receiver(c600().point_to_point(0, 1, 2).receiver, 0);
  // Both ends of the receive window are accepted: the offset from 0x50000 divided by 4 goes into
  // the low 13 bits, so 0x57FFC gives 0x1FFF.
  for (std::uint32_t ok : {0x50000u, 0x57FFCu}) {
    NineWordProgram p = base;
    patch_receiver_address(p, ok);
    EXPECT_EQ(p[3] & 0x1FFFu, (ok - 0x50000) / 4);
    EXPECT_EQ(p[3] & 0x14000u, 0x14000u);
  }
  // Three addresses are refused: one below the window, one just past its end, and one that is not
  // a multiple of four. Each refused patch leaves the program as it was.
  for (std::uint32_t bad : {0x4FFFCu, 0x58000u, 0x50002u}) {
    NineWordProgram p = base;
    EXPECT_EQ(error_of([&] { patch_receiver_address(p, bad); }), ExchangeError::address(bad));
    EXPECT_EQ(p, base);
  }
  // Patching again overwrites the address.
  NineWordProgram p = base;
  patch_receiver_address(p, 0x57FFC);
  patch_receiver_address(p, 0x50040);
  EXPECT_EQ(p[3], 0x61894010u);
  // No PIC receive word: Address with the address.
  NineWordProgram sender = c600().point_to_point(0, 1, 2).sender;
  EXPECT_EQ(error_of([&] { patch_receiver_address(sender, 0x50000); }), ExchangeError::address(0x50000));
}

TEST(Patching, SendAddress) {
  const NineWordProgram base = c600().point_to_point(0, 1, 2).sender;
  NineWordProgram p = base;
  // 0xFFFFC shifted left by one is or-ed into the unpatched send word.
  patch_sender_address(p, 0xFFFFC);
  EXPECT_EQ(p[2], 0x78200001u | 0xFFFFCu << 1);
  // Patching again replaces the earlier address instead of or-ing into it, so the result matches
  // patching 0x60000 alone.
  patch_sender_address(p, 0x60000);
  EXPECT_EQ(p[2], 0x782C0001u);
  // Addresses the send word cannot hold are refused instead of truncated.
  for (std::uint32_t bad : {0x60002u, 0x100000u, 0x7FFFFCu}) {
    NineWordProgram q = base;
    EXPECT_EQ(error_of([&] { patch_sender_address(q, bad); }), ExchangeError::address(bad));
    // A refused address leaves the program as it was.
    EXPECT_EQ(q, base);
  }
  NineWordProgram receiver = finalize_point_receiver(c600().point_to_point(0, 1, 2).receiver, 0);
  // A receiver program has no send word, so sender patching fails with the address it was given.
  EXPECT_EQ(error_of([&] { patch_sender_address(receiver, 0x60000); }), ExchangeError::address(0x60000));
}

TEST(Patching, FinalizePointReceiver) {
  const PointReceiver r = c600().point_to_point(0, 1, 2).receiver;
  // The value is or-ed into the word at patch_index, here the first XPIC wait, 0x641C0000.
  const NineWordProgram p = finalize_point_receiver(r, 1411);
  EXPECT_EQ(p[1], 0x641C0000u | 1411u);
  PointReceiver bad_index = r;
  // Index 8 and value 8192 both raise the same patch-index error.
  bad_index.patch_index = 8;
  EXPECT_EQ(error_of([&] { (void)finalize_point_receiver(bad_index, 0); }),
            ExchangeError::schedule("point receiver patch index"));
  EXPECT_EQ(error_of([&] { (void)finalize_point_receiver(r, 8192); }),
            ExchangeError::schedule("point receiver patch index"));
}

TEST(Patching, NormalizeSenderInstruction) {
  NineWordProgram p = c600().point_to_point(0, 1, 2).sender;
  patch_sender_address(p, 0x60000);
  std::vector<std::uint32_t> words(p.begin(), p.end());
  // Returns the send word's index and its value from before the address was cleared, and rewrites
  // the word to its unpatched form 0x78200001.
  const auto changed = normalize_sender_instruction(words);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->first, 2u);
  EXPECT_EQ(changed->second, 0x782C0001u);
  EXPECT_EQ(words[2], 0x78200001u);
  std::vector<std::uint32_t> no_send = {kEntryWord, 0x40A00001, kReturnWord};
  // A program with no send word yields no value and is left as it was.
  EXPECT_FALSE(normalize_sender_instruction(no_send).has_value());
  EXPECT_THAT(no_send, ElementsAre(kEntryWord, 0x40A00001, kReturnWord));
}

TEST(OffsetPlan, InsertsALeadingDelay) {
  const std::vector<std::uint16_t> receivers = {1, 2};
  NineWordProgram p = c600().multicast(0, receivers, 2, 0).receivers[0];
  const std::uint32_t before = plan_event_cycles(p);
  NineWordProgram same = p;
  offset_plan(same, 0);
  EXPECT_EQ(same, p);

  // An offset of 0x80000 cycles inserts one full delay word after the entry. Every later word
  // moves up one slot, and the last trailing zero falls off the end.
  offset_plan(p, 0x80000);
  EXPECT_THAT(p, ElementsAre(0x41800003, 0x40A7FFFF, 0x6400C000, 0x64004640, 0x61894000, 0x40A00006,
                             0x43A00000, 0, 0));
  EXPECT_EQ(plan_event_cycles(p), before + 0x80000);
  // The patchers still find their words after an offset.
  patch_receiver_address(p, 0x50040);
  // The PIC receive word has moved from index 3 to index 4.
  EXPECT_EQ(p[4], 0x61894010u);
}

TEST(OffsetPlan, Errors) {
  const NineWordProgram good = c600().point_to_point(0, 1, 2).sender;
  NineWordProgram bad_entry = good;
  bad_entry[0] = 0;
  NineWordProgram no_return = good;
  no_return[3] = 0;
  // A return in word 8 leaves no free slot for a delay word, so the offset fails as out of range.
  NineWordProgram return_last = {kEntryWord, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000,
                                 0x40A00000, 0x40A00000, 0x40A00000, kReturnWord};
  struct Case {
    NineWordProgram program;
    std::uint32_t cycles;
    std::string_view reason;
  };
  // 0x80001 exceeds what one delay word can hold. A zeroed entry word, a missing return and a full
  // program are each refused with their own reason.
  const Case cases[] = {
      {good, 0x80001, "plan offset range"},
      {bad_entry, 1, "plan offset entry"},
      {no_return, 1, "plan offset return"},
      {return_last, 1, "plan offset range"},
  };
  for (const auto& c : cases) {
    NineWordProgram p = c.program;
    EXPECT_EQ(error_of([&] { offset_plan(p, c.cycles); }), ExchangeError::schedule(c.reason));
    // Every refused offset leaves the program unchanged.
    EXPECT_EQ(p, c.program);
  }
}

}  // namespace
}  // namespace ipu_exchange

// Point-to-point and multicast program builders.
#include "ipu_exchange/programs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "ipu_common/log.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

// Largest latency a point-to-point pair may have; the sender is delayed so its send lines up with
// this worst case, and the receiver waits this long.
constexpr std::int32_t kLargestLatency = 112;
// Largest cycle placed in an XPIC wait, whose field is 12 bits wide.
constexpr std::uint32_t kMaxStartCycle = 4095;

void check_count(std::uint32_t count) {
  if (count < 1 || count > kMaxExchangeCount) throw ExchangeError::count(count);
}

// Appends words to a fixed program, counting where the next one goes.
struct ProgramWriter {
  NineWordProgram words{};
  std::size_t next = 0;
  // at() makes a tenth word throw std::out_of_range instead of writing past the array.
  void push(std::uint32_t w) { words.at(next++) = w; }
};

// The sends of `count` words: a send of up to 64 words, then one long send for
// the rest.
void push_sends(ProgramWriter& out, std::uint32_t count, std::uint32_t send_direction,
                std::uint32_t long_send_direction) {
  // Fields hold word counts minus one: count 100 gives send_word(63) for 64 words, then
  // long_send_word(35) for the other 36.
  out.push(send_word(std::min(count, 64u) - 1, send_direction));
  if (count > 64) out.push(long_send_word(count - 65, long_send_direction));
}

// Receiver words 2..4 (after the first XPIC wait) for a copy of `count` words
// into a receiver in row `row`; `pic_flags` is OR-ed into the PIC receive.
void push_receive_body(ProgramWriter& out, std::uint32_t count, std::uint32_t row, std::uint32_t pic_flags) {
  if (count < 52) {
    out.push(xpic_word(count - 1, kXpicContinuation));
    out.push(pic_word(2 * row + 51 - count) | pic_flags);
    out.push(delay_word(count + 4));
  } else if (count == 52) {
    out.push(pic_word(2 * row + 50) | pic_flags);
    out.push(xpic_word(0, kXpicContinuation));
    out.push(delay_word(56));
  } else {
    out.push(pic_word(2 * row + 51) | pic_flags);
    out.push(xpic_word(count - 53, kXpicContinuation));
    out.push(delay_word(56));
  }
}

}  // namespace

PointToPointExchange Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                              std::uint32_t count) const {
  check_count(count);
  if (sender == receiver) throw ExchangeError::duplicate_tile();
  const std::uint16_t s = physical(sender);
  const std::uint16_t r = physical(receiver);
  const std::int32_t f = time_to_mux(s, r);
  if (f > kLargestLatency) throw ExchangeError::schedule("sender delay");
  const std::uint32_t d = direction(s, r);

  // The sender waits so that its send ends where the slowest pair's would.
  ProgramWriter send;
  send.push(kEntryWord);
  // Example: latency 100 gives delay_word(11); at exactly 112 no delay word is pushed, because its
  // field would be -1.
  if (f != kLargestLatency) send.push(delay_word(static_cast<std::uint32_t>(kLargestLatency - 1 - f)));
  push_sends(send, count, d, d);
  const std::int64_t tail = static_cast<std::int64_t>(f) - count;
  // Example: latency 112 with count 1 gives a tail of 111 and a closing delay_word(4).
  if (tail > 106) send.push(delay_word(static_cast<std::uint32_t>(tail - 107)));
  send.push(kReturnWord);

  ProgramWriter recv;
  recv.push(kEntryWord);
  // This XPIC wait is the word at patch_index 1; its sender field stays 0 until
  // finalize_point_receiver fills it.
  recv.push(xpic_word(static_cast<std::uint32_t>(kLargestLatency), 0));
  push_receive_body(recv, count, static_cast<std::uint32_t>(physical_row(r)), 0);
  recv.push(kReturnWord);

  PointToPointExchange out;
  out.sender = send.words;
  std::copy_n(recv.words.begin(), out.receiver.words.size(), out.receiver.words.begin());
  out.receiver.patch_index = 1;

  ipu_common::log::debug("ipu_exchange", "assembled point-to-point exchange",
                         {{"sender_logical", sender}, {"receiver_logical", receiver}, {"count", count}});
  return out;
}

MulticastExchange Topology::multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                      std::uint32_t count, std::uint32_t schedule_offset) const {
  check_count(count);
  const std::uint16_t s = physical(sender);
  if (receivers.empty()) throw ExchangeError::receiver_set();
  // Marks logical receivers so repeats are rejected; an out-of-range sender has already thrown in
  // physical().
  std::vector<bool> seen(size());
  for (const std::uint16_t r : receivers) {
    if (r >= size() || r == sender || seen[r]) throw ExchangeError::receiver_set();
    seen[r] = true;
  }

  std::vector<std::int32_t> latency(receivers.size());
  std::vector<std::uint16_t> phys(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    phys[k] = physical_ids()[receivers[k]];
    latency[k] = time_to_mux(s, phys[k]);
  }

  // Every receiver must be able to wait for the send: start late enough that
  // the earliest receiver's wait is not negative.
  const std::int32_t earliest = *std::min_element(latency.begin(), latency.end());
  // Example: schedule_offset 10 with latencies -3 and 5 gives start 13, so the receivers wait 10
  // and 18 cycles.
  const std::uint64_t start =
      std::uint64_t{schedule_offset} + static_cast<std::uint64_t>(std::max(0, -earliest));
  if (start > kMaxStartCycle) throw ExchangeError::schedule("multicast start cycle");
  const auto e = static_cast<std::uint32_t>(start);
  // A single receiver is sent to in its own direction; several receivers use the multicast
  // direction.
  const std::uint32_t d = receivers.size() == 1 ? direction(s, phys[0]) : kMulticastDirection;

  ProgramWriter send;
  send.push(kEntryWord);
  if (e > 0) send.push(delay_word(e - 1));
  // The count check above keeps the send field within 0..63.
  push_sends(send, count, d, kMulticastDirection);
  // Pads short sends: e = 0 with count 1 adds delay_word(4).
  if (e + count < 6) send.push(delay_word(5 - e - count));
  send.push(kReturnWord);

  MulticastExchange out;
  out.receivers.reserve(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    const std::int64_t t = std::int64_t{latency[k]} + e;
    if (t > kMaxStartCycle) throw ExchangeError::schedule("multicast receive cycle");
    const auto row = static_cast<std::uint32_t>(physical_row(phys[k]));
    ProgramWriter recv;
    recv.push(kEntryWord);
    recv.push(xpic_word(static_cast<std::uint32_t>(t), s));
    // A single word needs only the PIC receive, so the XPIC continuation used for longer copies is
    // skipped.
    if (count == 1) {
      recv.push(pic_word(2 * row + 51) | kPicAddressFlags);
      recv.push(delay_word(5));
    } else {
      push_receive_body(recv, count, row, kPicAddressFlags);
    }
    recv.push(kReturnWord);
    out.receivers.push_back(recv.words);
  }
  out.sender = send.words;

  // Checked first so that the joined receiver list is only formatted when debug logging is on.
  if (ipu_common::log::enabled(ipu_common::log::Level::Debug, "ipu_exchange")) {
    ipu_common::log::debug("ipu_exchange", "assembled multicast exchange",
                           {{"sender_logical", sender},
                            {"receiver_logical", fmt::format("[{}]", fmt::join(receivers, ", "))},
                            {"count", count},
                            {"schedule_offset", schedule_offset}});
  }
  return out;
}

}  // namespace ipu_exchange

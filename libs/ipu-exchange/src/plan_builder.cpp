/*
 * Joins the bodies of nine-word exchange rows into one plan program in which the rows run one
 * after another. horizon_ holds the cycles taken by all words appended so far. Each new row's
 * first timed word is shortened by that amount, so the row's events keep the timing they had when
 * it started at cycle 0. Rows must be appended in schedule order. finish is then called once on an
 * rvalue: it moves the words out, pads with a closing delay up to the plan's total cycles and
 * appends the return word.
 */
#include "ipu_exchange/plan_builder.hpp"

#include <algorithm>

#include "ipu_exchange/error.hpp"

namespace ipu_exchange {
namespace {

bool is_timed(std::uint32_t w) { return classify(w) != WordClass::Other; }

// Shortens the first timed word of `body` by `horizon` cycles, so that it
// ends when it would have ended had the row started at cycle 0.
void advance_first_event(std::vector<std::uint32_t>& body, std::uint32_t horizon) {
  const auto it = std::find_if(body.begin(), body.end(), is_timed);
  if (it == body.end()) throw ExchangeError::schedule("exchange row has no timed event");
  const std::uint32_t w = *it;
  const WordClass cls = classify(w);
  if (cls == WordClass::Delay) {
    const std::uint32_t n = delay_field(w);
    if (n < horizon) throw ExchangeError::schedule("overlapping tile exchange roles");
    *it = delay_word(n - horizon);
    return;
  }
  // Receive words store cycles - 1 in their delay field: with 120 cycles and a horizon of 20, the
  // new field is 99.
  const std::uint32_t cycles = word_cycles(w);
  if (cycles <= horizon) throw ExchangeError::schedule("overlapping tile exchange roles");
  const std::uint32_t field = cycles - horizon - 1;
  switch (cls) {
    case WordClass::XpicReceive:
      if (field > kMaxXpicField) throw ExchangeError::schedule("XPIC delay advance overflow");
      *it = (w & ~(0xFFFu << 14)) | field << 14;
      return;
    case WordClass::PicReceive:
      if (field > kMaxPicField) throw ExchangeError::schedule("PIC delay advance overflow");
      *it = (w & ~(0x7Fu << 19)) | field << 19;
      return;
    default:
      throw ExchangeError::schedule("first scheduled event is not a delay");
  }
}

}  // namespace

void PlanProgramBuilder::append_scheduled_row(const NineWordProgram& row) {
  if (row[0] != kEntryWord) throw ExchangeError::schedule("exchange row entry");
  const auto ret = std::find(row.begin() + 1, row.end(), kReturnWord);
  if (ret == row.end()) throw ExchangeError::schedule("exchange row return");
  std::vector<std::uint32_t> body(row.begin() + 1, ret);
  // An empty row is accepted only while nothing has been appended.
  if (body.empty()) {
    if (horizon_ != 0) throw ExchangeError::schedule("exchange row has no timed event");
    return;
  }
  if (horizon_ > 0) advance_first_event(body, horizon_);
  words_.insert(words_.end(), body.begin(), body.end());
  // Recomputed over all words rather than added to, so it counts the shortened first event.
  horizon_ = plan_event_cycles(words_);
}

std::vector<std::uint32_t> PlanProgramBuilder::finish(std::uint32_t total) && {
  std::vector<std::uint32_t> words = std::move(words_);
  if (total < horizon_) throw ExchangeError::schedule("plan horizon precedes tile events");
  if (total > horizon_) {
    // One delay word holds at most 0x80000 cycles; a longer wait would be
    // cut short by masking, so it is refused.
    const std::uint32_t field = total - horizon_ - 1;
    if (field > kMaxDelayField) throw ExchangeError::schedule("plan closing delay range");
    words.push_back(delay_word(field));
  }
  words.push_back(kReturnWord);
  return words;
}

}  // namespace ipu_exchange

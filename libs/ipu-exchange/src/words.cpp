/*
 * Adds up word_cycles over a word sequence, throwing a schedule error instead of wrapping when the
 * 32-bit total overflows.
 */
#include "ipu_exchange/words.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_exchange/error.hpp"

namespace ipu_exchange {

std::uint32_t plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (std::uint32_t w : words) {
    const auto sum = ipu_common::checked_add(total, word_cycles(w));
    if (!sum) throw ExchangeError::schedule("plan event horizon overflow");
    total = *sum;
  }
  return total;
}

}  // namespace ipu_exchange

// PlanProgramBuilder: joins the nine-word programs (rows) that one tile runs
// in one exchange phase into a single exchange plan without moving any of
// their events. Every row is written as if it started at cycle 0; the builder
// keeps the horizon (the cycle at which the rows joined so far end) and
// shortens the first timed event of each further row by it. The exchange
// lowering keeps one builder per tile and phase.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_exchange/words.hpp"

namespace ipu_exchange {

class PlanProgramBuilder {
 public:
  // The empty plan: the entry word, horizon 0.
  PlanProgramBuilder() = default;

  // Appends the body of `row` (the words between its entry word and its first
  // return word). Rows come in increasing order of their events and must not
  // overlap in time. Throws ExchangeError::Schedule; discard the builder after
  // any error.
  void append_scheduled_row(const NineWordProgram& row);

  // Closes the plan at `total` cycles (the phase length): a delay up to the
  // total, then the return word. Consumes the builder.
  std::vector<std::uint32_t> finish(std::uint32_t total) &&;

  const std::vector<std::uint32_t>& words() const noexcept { return words_; }
  std::uint32_t horizon() const noexcept { return horizon_; }

 private:
  std::vector<std::uint32_t> words_{kEntryWord};
  std::uint32_t horizon_ = 0;
};

}  // namespace ipu_exchange

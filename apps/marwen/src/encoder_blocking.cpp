/*
 * Searches for a row block and encoder tuning whose repeated-block placement overcommits no tile.
 * search_encoder_blocking evaluates each tuning at a row block through caller-supplied steps. It
 * returns the first candidate with no overcommitted tiles; otherwise it moves to a smaller row
 * block chosen by next_row_block. When no row block is left, it stops the run with the best slack
 * seen. candidate_row_blocks and tuning_variants build the search space, and run_tuning_passes
 * repeats probe and optimise until the layout signature stops changing.
 */
#include "marwen/encoder_blocking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

namespace log = ipu_common::log;
constexpr std::string_view kTarget = "marwen";

std::string display_text(const std::exception& error) {
  // A library error's display text is used in place of what().
  if (const auto* e = dynamic_cast<const ipu_common::Error*>(&error)) return std::string(e->display());
  return error.what();
}

void log_evaluated(const EncoderBlockingCandidate& c) {
  log::info(kTarget, "evaluated repeated-block placement",
            {{"row_block_rows", c.row_block},
             {"output_block_columns", c.tuning.gemm_output_block_columns},
             {"maximum_transient_headroom", c.maximum_transient_headroom},
             {"mean_transient_headroom", c.mean_transient_headroom},
             {"initial_minimum_slack", c.initial.minimum_slack},
             {"initial_overcommitted_tiles", c.initial.overcommitted_tiles},
             {"optimized_minimum_slack", c.optimized.minimum_slack},
             {"optimized_overcommitted_tiles", c.optimized.overcommitted_tiles}});
}

}  // namespace

std::set<std::uint16_t> candidate_row_blocks(const RunSizes& sizes, std::uint16_t default_row_block,
                                             std::optional<std::uint16_t> explicit_row_block) {
  // An explicit row block gives no candidates, so the search tries only its first row block.
  if (explicit_row_block) return {};
  const std::vector<std::uint16_t> planned = ipu_compiler::gemm_row_block_candidates_for(
      sizes.rows, 64, sizes.hidden_size, 64, ipu_exchange::kC600TileCount, ipu_compiler::GemmDataType::F16);
  std::set<std::uint16_t> out(planned.begin(), planned.end());
  // The default row block is always a candidate, even when the planner does not propose it.
  out.insert(default_row_block);
  return out;
}

std::vector<SiglipEncoderTuning> tuning_variants(const SiglipEncoderTuning& configured) {
  std::vector<SiglipEncoderTuning> out{configured};
  // A configured nonzero column count is tried alone. Otherwise 64 and 32 follow, with duplicates
  // of the configured tuning left out.
  if (configured.gemm_output_block_columns != 0) return out;
  for (const std::uint16_t columns : {std::uint16_t{64}, std::uint16_t{32}}) {
    SiglipEncoderTuning variant = configured;
    variant.gemm_output_block_columns = columns;
    if (std::find(out.begin(), out.end(), variant) == out.end()) out.push_back(variant);
  }
  return out;
}

std::optional<std::uint16_t> next_row_block(std::uint16_t r, const std::set<std::uint16_t>& candidates,
                                            std::uint64_t best_maximum_transient_headroom,
                                            std::int64_t best_minimum_slack) {
  // Kept at least 1 so the divisions below are defined.
  const std::uint64_t t = std::max<std::uint64_t>(best_maximum_transient_headroom, 1);
  // |slack| without overflow at the smallest value.
  const std::uint64_t deficit = best_minimum_slack < 0
                                    ? static_cast<std::uint64_t>(-(best_minimum_slack + 1)) + 1
                                    : static_cast<std::uint64_t>(best_minimum_slack);
  // Shrinks r in proportion to the slack deficit: target = ceil(r*(t-|slack|)/t), capped at r-1.
  // For example, r=128, t=1000 and slack -200 give ceil(102.4) = 103.
  const std::uint64_t factor = t > deficit ? t - deficit : 1;
  const std::uint64_t scaled = factor > std::numeric_limits<std::uint64_t>::max() / r
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : r * factor;
  const std::uint64_t ceiling = scaled / t + (scaled % t != 0 ? 1 : 0);
  const std::uint64_t target = std::min<std::uint64_t>(ceiling, r == 0 ? 0 : r - 1u);
  // The largest candidate at or below the target.
  auto at_most = candidates.upper_bound(static_cast<std::uint16_t>(target));
  if (at_most != candidates.begin()) return *std::prev(at_most);
  auto below = candidates.lower_bound(r);
  // Otherwise the largest candidate below r; nullopt when no candidate is smaller.
  if (below != candidates.begin()) return *std::prev(below);
  return std::nullopt;
}

TuningPassOutcome run_tuning_passes(const TuningPassSteps& steps) {
  TuningPassOutcome out;
  std::set<std::vector<std::uint16_t>> seen;
  for (bool first_pass = true;; first_pass = false) {
    const std::vector<std::int64_t> slack = steps.build_probe(first_pass);
    ++out.passes;
    // The initial statistics come only from the first probe.
    if (first_pass) out.initial = SlackStatistics::of(slack);
    std::vector<std::uint16_t> before = steps.signature();
    seen.insert(before);
    out.optimized = SlackStatistics::of(steps.optimise());
    std::vector<std::uint16_t> after = steps.signature();
    // Stops when optimising leaves the signature unchanged or returns to one seen before, so a
    // layout cycle cannot loop forever.
    if (after == before || !seen.insert(std::move(after)).second) return out;
  }
}

EncoderBlockingChoice search_encoder_blocking(const BlockingSearchPlan& plan,
                                              const BlockingSearchSteps& steps) {
  // The message reports this minimum when no candidate was ever evaluated.
  std::int64_t best_overall = std::numeric_limits<std::int64_t>::min();
  // The first rejected tuning's cause, told with the stop: with INFO events
  // filtered out it is the only place a model or setting fault shows.
  std::string first_rejection;
  std::size_t rejected = 0;
  std::size_t tried = 0;
  std::uint16_t r = plan.first_row_block;
  for (;;) {
    PatchEmbeddingPlan embedding = steps.embed(r);
    std::optional<EncoderBlockingCandidate> best;
    for (const SiglipEncoderTuning& tuning : plan.tunings) {
      std::optional<EncoderBlockingCandidate> candidate;
      ++tried;
      try {
        candidate.emplace(steps.evaluate(embedding, r, tuning));
      } catch (const std::exception& error) {
        const std::string cause = display_text(error);
        log::info(kTarget, "rejected infeasible encoder blocking",
                  {{"row_block_rows", r},
                   {"output_block_columns", tuning.gemm_output_block_columns},
                   {"error", cause}});
        // Every rejection is counted, but only the first cause is kept for the message.
        if (rejected++ == 0)
          first_rejection = fmt::format("row block {}, output block columns {}: {}", r,
                                        tuning.gemm_output_block_columns, cause);
        continue;
      }
      log_evaluated(*candidate);
      best_overall = std::max(best_overall, candidate->optimized.minimum_slack);
      // The first fitting candidate wins at once; later tunings and row blocks are not tried.
      if (candidate->optimized.overcommitted_tiles == 0) {
        return EncoderBlockingChoice{r, tuning, std::move(embedding), std::move(*candidate)};
      }
      if (!best || candidate->optimized.minimum_slack > best->optimized.minimum_slack)
        best = std::move(candidate);
    }
    // Stops when no candidates remain, as with an explicit row block, or when every tuning at this
    // row block was rejected.
    if (plan.candidates.empty() || !best) break;
    const std::optional<std::uint16_t> next =
        next_row_block(r, plan.candidates, best->maximum_transient_headroom, best->optimized.minimum_slack);
    if (!next) break;
    r = *next;
  }
  std::string message = fmt::format(
      "no encoder blocking candidate fits repeated resident and transient storage; best minimum slack {} "
      "bytes",
      best_overall);
  if (rejected > 0)
    message += fmt::format("; {} of {} candidates could not be built, the first ({})", rejected, tried,
                           first_rejection);
  throw RunError::check(std::move(message));
}

}  // namespace marwen

// The GEMM row-block search: chooses the row block and the encoder tuning
// with which the resident data of the n repeated encoder layers and one
// layer's transient data fit on every tile. Per row block (largest first,
// then smaller ones scaled by the best candidate's deficit) it evaluates the
// tuning variants: a probe layer recorded into a fresh resident placement
// template, its transient headroom and resident slack measured, and the
// template's rotations optimised pass by pass (each pass replays the changed
// template into a new probe) until the signature repeats. The first
// candidate without overcommitted tiles is accepted with its support probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/patch_embedding.hpp"
#include "marwen/repeated_placement_probe.hpp"

namespace marwen {

// One evaluated tuning.
struct EncoderBlockingCandidate {
  std::uint16_t row_block = 0;
  SiglipEncoderTuning tuning;
  std::uint64_t maximum_transient_headroom = 0;
  std::uint64_t mean_transient_headroom = 0;
  SlackStatistics initial;
  SlackStatistics optimized;
  RepeatedPlacementProbe probe;
  std::size_t first_repeated_allocation = 0;
};

// The search's result.
struct EncoderBlockingChoice {
  std::uint16_t row_block = 0;
  SiglipEncoderTuning tuning;
  PatchEmbeddingPlan patch_embedding;
  EncoderBlockingCandidate candidate;
};

// The row blocks worth trying (ascending, no repeats): those of the
// planner for (R, inner 64, H, output 64, 1472 tiles, F16) plus the default;
// empty with an explicit row block.
std::set<std::uint16_t> candidate_row_blocks(const RunSizes& sizes, std::uint16_t default_row_block,
                                             std::optional<std::uint16_t> explicit_row_block);

// The configured tuning; with no output block width set, also copies with
// 64 and then 32 columns, each unless an equal record is listed already.
std::vector<SiglipEncoderTuning> tuning_variants(const SiglipEncoderTuning& configured);

// The row block after `r` whose best candidate kept a deficit: the largest
// candidate <= min(ceil(r x max(T - deficit, 1) / T), r - 1) (T the best
// maximum transient headroom, at least 1; the product saturating), else the
// largest candidate < r; none when neither exists.
std::optional<std::uint16_t> next_row_block(std::uint16_t r, const std::set<std::uint16_t>& candidates,
                                            std::uint64_t best_maximum_transient_headroom,
                                            std::int64_t best_minimum_slack);

// ---- the optimisation passes of one tuning ---------------------------------

// The operations of one tuning's pass loop. `build_probe(first_pass)` builds
// a new probe (recording on the first pass, replaying later) and returns its
// slack before optimisation; `optimise` optimises the template against that
// probe and returns the slack after; `signature` reads the template's
// rotation signature.
struct TuningPassSteps {
  std::function<std::vector<std::int64_t>(bool first_pass)> build_probe;
  std::function<std::vector<std::int64_t>()> optimise;
  std::function<std::vector<std::uint16_t>()> signature;
};

struct TuningPassOutcome {
  SlackStatistics initial;
  SlackStatistics optimized;
  std::size_t passes = 0;  // probes built
};

// Passes until the optimiser leaves the signature unchanged or returns to a
// signature seen before (a cycle ends the loop without an error). Every
// optimisation runs on a probe built from the template as it then stands.
TuningPassOutcome run_tuning_passes(const TuningPassSteps& steps);

// ---- the search ------------------------------------------------------------

// The search's operations: the patch embedding of a row block, and one
// tuning's evaluation (throws to reject the tuning).
struct BlockingSearchSteps {
  std::function<PatchEmbeddingPlan(std::uint16_t row_block)> embed;
  std::function<EncoderBlockingCandidate(const PatchEmbeddingPlan&, std::uint16_t row_block,
                                         const SiglipEncoderTuning&)>
      evaluate;
};

struct BlockingSearchPlan {
  std::uint16_t first_row_block = 0;         // the explicit or the default row block
  std::set<std::uint16_t> candidates;        // empty: explicit search
  std::vector<SiglipEncoderTuning> tunings;  // in evaluation order
};

// The search loop over row blocks and tunings with its events. Stops the run
// with "no encoder blocking candidate fits repeated resident and transient
// storage; best minimum slack {} bytes" when nothing is accepted, followed,
// when some tunings could not be built, by "; {n} of {tried} candidates could
// not be built, the first (row block {r}, output block columns {c}: {cause})".
EncoderBlockingChoice search_encoder_blocking(const BlockingSearchPlan& plan,
                                              const BlockingSearchSteps& steps);

// One tuning's evaluation for row block r: the pass loop over probe layers,
// then the support probe. Throws the first error (the search rejects the
// tuning).
EncoderBlockingCandidate evaluate_encoder_tuning(const PatchEmbeddingPlan& embedding,
                                                 const EncoderProbeSettings& settings);

// The full road's search over the configuration.
EncoderBlockingChoice choose_encoder_blocking(const EncoderConfiguration& configuration,
                                              const ipu_models::SiglipWeights& weights,
                                              const ipu_models::TensorArchive& reference,
                                              const ipu_compiler::MemoryPolicy& policy);

}  // namespace marwen

// One tuning's evaluation on real probes, and the full road's search.
#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "marwen/encoder_blocking.hpp"

namespace marwen {

// Builds one encoder layer after the embedding as a probe, hands run_tuning_passes three callbacks
// that rebuild the probe, optimise the repeated resident placement and sign the template, then
// records the pass outcome, the transient headroom and a support probe built from the final
// template.
EncoderBlockingCandidate evaluate_encoder_tuning(const PatchEmbeddingPlan& embedding,
                                                 const EncoderProbeSettings& settings) {
  const ipu_compiler::MemoryPolicy& policy = settings.policy;
  // Allocations from this index on are the ones the appended layer adds, and the slack and
  // optimise calls take them as the repeated block.
  const std::size_t first_repeated_allocation = embedding.plan.schedule.allocations.size();
  ipu_compiler::ResidentPlacementTemplate placement_template;
  std::optional<ipu_compiler::Schedule> probe;
  std::vector<std::uint64_t> transient;
  std::vector<std::uint64_t> headroom;

  TuningPassSteps steps;
  // Each pass starts from fresh copies of the embedding schedule and host tensors, so passes never
  // stack layers. The first pass records into the template and later passes replay it. The result
  // is the per-tile slack of the repeated block.
  steps.build_probe = [&](bool first_pass) {
    // Drops the previous pass's schedule before a new copy is made.
    probe.reset();
    ipu_compiler::Schedule schedule = embedding.plan.schedule;
    ipu_runtime::siglip::HostTensorSet host = embedding.host_tensors;
    // Transient peaks are measured only over the phases the layer appends, from this index to the
    // end.
    const std::size_t first_phase = schedule.phases.size();
    const ipu_compiler::MemoryPolicy placement =
        first_pass ? policy.record_resident_placement(placement_template, schedule, settings.repetitions)
                   : policy.replay_resident_placement(placement_template);
    ipu_runtime::siglip::append_siglip_encoder_layer_batched_with_precision(
        schedule, settings.layer_request(embedding.output_shards, 0, placement), host);
    // Must follow the append and come before any measurement of the schedule.
    placement.finish_resident_placement();
    transient = policy.transient_peak_bytes_by_tile(schedule, first_phase, schedule.phases.size());
    // Headroom keeps at most kC600TileCount entries, while transient keeps every entry for the
    // statistics below. For example, a transient vector longer than the tile count loses its extra
    // tail here.
    headroom.assign(
        transient.begin(),
        transient.begin() + std::min<std::size_t>(transient.size(), ipu_exchange::kC600TileCount));
    // Kept for the optimise callback, which dereferences it, so build_probe must run before
    // optimise.
    probe = std::move(schedule);
    return policy.repeated_resident_slack_by_tile(*probe, first_repeated_allocation, settings.repetitions,
                                                  headroom);
  };
  // Rewrites placement_template in place, which later replay passes pick up.
  steps.optimise = [&] {
    return policy.optimize_repeated_resident_placement(placement_template, *probe, first_repeated_allocation,
                                                       settings.repetitions, headroom);
  };
  steps.signature = [&] { return placement_template.rotation_signature(); };
  const TuningPassOutcome outcome = run_tuning_passes(steps);

  EncoderBlockingCandidate candidate;
  candidate.row_block = settings.row_block;
  candidate.tuning = settings.tuning;
  candidate.initial = outcome.initial;
  candidate.optimized = outcome.optimized;
  candidate.first_repeated_allocation = first_repeated_allocation;
  // With no transient entries the maximum keeps its default.
  if (!transient.empty()) {
    candidate.maximum_transient_headroom = *std::max_element(transient.begin(), transient.end());
  }
  const std::uint64_t sum = std::accumulate(transient.begin(), transient.end(), std::uint64_t{0});
  // Divides by the schedule's tile count, not by transient.size(), using integer division. For
  // example, a sum of 1000 over 3 tiles gives 333, and zero tiles give 0. The values come from the
  // last build_probe pass.
  candidate.mean_transient_headroom = probe->tile_count == 0 ? 0 : sum / probe->tile_count;
  // Freed before the support probe is built, so the two are never held at once.
  probe.reset();
  // Built from the template as the final optimise left it.
  RepeatedEncoderSupportProbe support =
      build_repeated_encoder_support_probe(embedding, settings, placement_template);
  candidate.probe = RepeatedPlacementProbe::join(placement_template, std::move(support));
  return candidate;
}

// Sets up the search: the first row block is the explicit one or else the default, then the
// candidate row blocks and the tuning variants. Shared probe settings go into base, and
// search_encoder_blocking drives the embed and evaluate callbacks.
EncoderBlockingChoice choose_encoder_blocking(const EncoderConfiguration& configuration,
                                              const ipu_models::SiglipWeights& weights,
                                              const ipu_models::TensorArchive& reference,
                                              const ipu_compiler::MemoryPolicy& policy) {
  const RunSizes& sizes = configuration.sizes;
  BlockingSearchPlan plan;
  plan.first_row_block = configuration.explicit_row_block.value_or(configuration.default_row_block);
  plan.candidates =
      candidate_row_blocks(sizes, configuration.default_row_block, configuration.explicit_row_block);
  plan.tunings = tuning_variants(configuration.tuning);

  EncoderProbeSettings base;
  base.weights = &weights;
  base.batch = sizes.batch_size;
  base.rows = sizes.rows;
  base.hidden = sizes.hidden_size;
  base.policy = policy;
  base.precision = configuration.effective_precision(0);
  // At least one repetition, even when no leading layer shares the first precision.
  base.repetitions = std::max<std::size_t>(configuration.leading_layers_sharing_first_precision(), 1);
  base.full_model = configuration.layers.full_model;
  base.post_norm_only = configuration.layers.post_norm_only;

  BlockingSearchSteps steps;
  steps.embed = [&](std::uint16_t row_block) {
    return plan_patch_embedding(weights, reference, sizes, row_block);
  };
  steps.evaluate = [&](const PatchEmbeddingPlan& embedding, std::uint16_t row_block,
                       const SiglipEncoderTuning& tuning) {
    // A fresh copy per evaluation, so one call's row block and tuning never leak into the next.
    EncoderProbeSettings settings = base;
    settings.row_block = row_block;
    settings.tuning = tuning;
    return evaluate_encoder_tuning(embedding, settings);
  };
  return search_encoder_blocking(plan, steps);
}

}  // namespace marwen

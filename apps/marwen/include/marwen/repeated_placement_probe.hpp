// The resident placement probe of the GEMM row-block search: the patch
// embedding followed by up to two replayed encoder layer instances and, in
// full-model runs, the tail of the network (deferred residual add,
// post-LayerNorm, attention pooling head). It measures per tile how much
// transient memory one layer and the tail need next to the resident data of
// the repeated layers. The search builds one per candidate; the placement
// refinement rebuilds it whenever an optimiser changed the template; the
// encoder graph assembly replays the accepted template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"
#include "marwen/encoder_settings.hpp"
#include "marwen/patch_embedding.hpp"

namespace marwen {

// The repeated region the probes and the graph assembly name.
inline constexpr const char* kRepresentativeRegionName = "representative_repeated_block";

// What every probe of one row block and tuning is built with.
struct EncoderProbeSettings {
  const ipu_models::SiglipWeights* weights = nullptr;
  std::uint16_t batch = 0;   // B
  std::uint16_t rows = 0;    // R = B x S
  std::uint16_t hidden = 0;  // H
  std::uint16_t row_block = 0;
  ipu_compiler::MemoryPolicy policy;  // the encoder memory policy
  SiglipEncoderPrecision precision;   // layer 0's effective precision
  SiglipEncoderTuning tuning;
  std::size_t repetitions = 1;  // n: leading layers sharing layer 0's precision
  bool full_model = false;
  bool post_norm_only = false;

  // The builder's request for layer instance `layer` on `input` under
  // `placement`, with these sizes, precision and tuning on the card's tiles.
  ipu_runtime::siglip::SiglipEncoderLayerRequest layer_request(
      std::span<const ipu_compiler::rowwise::RowShardPlacement> input, std::size_t layer,
      const ipu_compiler::MemoryPolicy& placement) const {
    return {.input = input,
            .weights = *weights,
            .layer = layer,
            .batch_size = batch,
            .rows = rows,
            .hidden = hidden,
            .default_row_block_rows = row_block,
            .tile_count = ipu_exchange::kC600TileCount,
            .policy = placement,
            .precision = precision,
            .tuning = tuning};
  }
};

// The probe without its template, as the builder returns it.
struct RepeatedEncoderSupportProbe {
  // The probe as it stood after its first layer instance; the placement
  // optimisations run on it.
  ipu_compiler::Schedule placement_schedule;
  // Per tile (1472 entries): max(instance transient maximum, tail transient)
  // + tail permanent; the tail's permanent and transient bytes; the largest
  // transient peak of the layer instances.
  std::vector<std::uint64_t> headroom;
  std::vector<std::uint64_t> tail_permanent;
  std::vector<std::uint64_t> tail_transient;
  std::vector<std::uint64_t> instance_transient_maximum;
  // Patch embedding, the layer instances and, in full-model runs, the tail.
  ipu_compiler::Schedule probe_schedule;
  // The instances' attention plans, then the pooling head's.
  std::vector<ipu_compiler::attention::FlashAttentionPlan> attention_plans;
  ipu_runtime::StaticTemplateRegion template_region;
};

// A candidate's placement probe: its template, then the support probe.
struct RepeatedPlacementProbe {
  ipu_compiler::ResidentPlacementTemplate placement_template;
  ipu_compiler::Schedule placement_schedule;
  std::vector<std::uint64_t> headroom;
  std::vector<std::uint64_t> tail_permanent;
  std::vector<std::uint64_t> tail_transient;
  std::vector<std::uint64_t> instance_transient_maximum;
  ipu_compiler::Schedule probe_schedule;
  std::vector<ipu_compiler::attention::FlashAttentionPlan> attention_plans;
  ipu_runtime::StaticTemplateRegion template_region;
  // The template's rotation signature when the support probe was built: an
  // optimiser may only run on the placement schedule while the template
  // still has it (the schedule holds the placements of that rotation).
  std::vector<std::uint16_t> built_signature;

  // True when the template still has the signature the probe was built with.
  bool matches_template() const;
  // Replaces every field but the template by the support probe's and
  // records the template's current signature.
  void replace_support(RepeatedEncoderSupportProbe support);
  static RepeatedPlacementProbe join(ipu_compiler::ResidentPlacementTemplate placement_template,
                                     RepeatedEncoderSupportProbe support);
};

// Builds the support probe on a copy of the patch embedding: min(n, 2) layer
// instances replaying `placement_template` (instance i of n), each with its
// terminal residual add deferred into the next, GEMM kernels specialised and
// pushed as instances of the representative region; then, in full-model
// runs, the tail under the projected resident load of all n layers. Throws
// RunError "support probe has no placement schedule", "support probe has no
// deferred residual tail", "support probe has no repeated instance" or
// "projected resident load is outside u64"; the errors of the operations it
// calls pass through.
RepeatedEncoderSupportProbe build_repeated_encoder_support_probe(
    const PatchEmbeddingPlan& embedding, const EncoderProbeSettings& settings,
    const ipu_compiler::ResidentPlacementTemplate& placement_template);

// The smallest entry (0 for none) and the number of negative entries.
struct SlackStatistics {
  std::int64_t minimum_slack = 0;
  std::uint64_t overcommitted_tiles = 0;

  static SlackStatistics of(const std::vector<std::int64_t>& slack);
  friend bool operator==(const SlackStatistics&, const SlackStatistics&) = default;
};

}  // namespace marwen

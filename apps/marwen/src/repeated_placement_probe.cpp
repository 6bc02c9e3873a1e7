/*
 * Builds a support probe for a repeated encoder. It starts from the patch-embedding schedule and
 * appends at most two encoder layer instances, recording them as instances of one repeated region
 * and keeping each tile's largest transient peak. For a full-model run it then adds a tail: the
 * deferred residual add, the post layer norm and, unless post-norm-only is set, the map head. The
 * tail runs under a policy whose resident bytes are projected from a global rotation over all
 * repetitions. ProbeState carries the schedule, the layer input shards and the pending residual
 * add from one append to the next. RepeatedPlacementProbe holds the resulting support together
 * with the placement template and the rotation signature taken when the support was set.
 */
#include "marwen/repeated_placement_probe.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/lifetime/repeated_region.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/map_head.hpp"
#include "ipu_runtime/siglip/post_layer_norm.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

namespace siglip = ipu_runtime::siglip;
using Bytes = std::vector<std::uint64_t>;


// The probe while its layer instances are appended.
struct ProbeState {
  ipu_compiler::Schedule schedule;
  siglip::HostTensorSet host;
  std::vector<ipu_compiler::rowwise::RowShardPlacement> input;
  // A copy of the schedule taken right after instance 0 is appended, before its terminal residual
  // add is deferred. It becomes the placement schedule and feeds the rotation in tail_policy.
  std::optional<ipu_compiler::Schedule> snapshot;
  // The last layer's terminal residual add is held back here. The next instance fuses it into its
  // layer norm, or append_tail materializes it.
  std::optional<siglip::DeferredResidualAdd> deferred;
  // Created from the first instance's phases; each later instance is pushed onto it.
  std::optional<ipu_compiler::RepeatedRegion> region;
  std::vector<ipu_compiler::attention::FlashAttentionPlan> plans;
  // Per tile, the largest transient peak over all appended instances.
  Bytes instance_maximum = Bytes(ipu_exchange::kC600TileCount, 0);
};

void append_instance(ProbeState& probe, const EncoderProbeSettings& s,
                     const ipu_compiler::ResidentPlacementTemplate& placement_template,
                     std::size_t instance) {
  // The instance's phases are [start, end). Every per-instance measurement and the region instance
  // use this range.
  const std::size_t start = probe.schedule.phases.size();
  // Each instance replays the resident placement template under its own index; the replay is
  // finished only after the layer has been appended.
  const ipu_compiler::MemoryPolicy replay =
      s.policy.replay_resident_placement_instance(placement_template, instance, s.repetitions);
  siglip::SiglipEncoderLayer layer = siglip::append_siglip_encoder_layer_batched_with_precision(
      probe.schedule, s.layer_request(probe.input, instance, replay), probe.host);
  replay.finish_resident_placement();
  if (instance == 0) probe.snapshot = probe.schedule;
  // The previous layer's held-back add is fused into this layer's phases from start. This has to
  // run before this layer's own add is deferred on the next line.
  if (probe.deferred) {
    siglip::fuse_deferred_residual_into_layer_norm(probe.schedule, start, std::move(*probe.deferred));
  }
  probe.deferred = siglip::defer_terminal_residual_add(probe.schedule);
  const std::size_t end = probe.schedule.phases.size();
  const Bytes transient = s.policy.transient_peak_bytes_by_tile(probe.schedule, start, end);
  // Both bounds are checked, so a shorter transient vector leaves the remaining tiles unchanged.
  for (std::size_t t = 0; t < ipu_exchange::kC600TileCount && t < transient.size(); ++t) {
    probe.instance_maximum[t] = std::max(probe.instance_maximum[t], transient[t]);
  }
  // Specialization runs after the transient peak is measured and before the region records the
  // phases, so region instances hold the specialized phases.
  specialize_gemm_row_operations(probe.schedule.phases, start, end);
  if (!probe.region) {
    probe.region.emplace(kRepresentativeRegionName, probe.schedule, start, end);
  } else {
    probe.region->push_instance(probe.schedule, start, end);
  }
  probe.plans.push_back(std::move(layer.attention));
  // This layer's output shards become the next instance's input.
  probe.input = std::move(layer.output);
}

// The tail policy: the encoder policy with the projected resident bytes of
// all n layers (from a global rotation of a snapshot of the template) minus
// what the probe already holds.
ipu_compiler::MemoryPolicy tail_policy(const ProbeState& probe, const EncoderProbeSettings& s,
                                       const ipu_compiler::ResidentPlacementTemplate& placement_template,
                                       std::size_t first_repeated_allocation) {
  // The rotation runs on a snapshot so the caller's template is not changed.
  ipu_compiler::ResidentPlacementTemplate snapshot = placement_template.snapshot();
  const Bytes zeros(ipu_exchange::kC600TileCount, 0);
  const std::vector<std::int64_t> slack = s.policy.optimize_repeated_resident_global_rotation(
      snapshot, *probe.snapshot, first_repeated_allocation, s.repetitions, zeros, zeros);
  const std::uint64_t capacity = s.policy.resident_capacity_bytes();
  const Bytes permanent =
      s.policy.permanent_bytes_by_tile(probe.schedule, 0, probe.schedule.allocations.size());
  Bytes projected(slack.size(), 0);
  for (std::size_t t = 0; t < slack.size(); ++t) {
    // capacity - slack, computed without wrapping.
    std::uint64_t load = 0;
    // The load is capacity minus slack. With capacity 600 and slack 100 the load is 500; with
    // slack -50 the deficit is 50 and the load is 650.
    if (slack[t] >= 0) {
      const auto s_t = static_cast<std::uint64_t>(slack[t]);
      if (s_t > capacity) fail_check("projected resident load is outside u64");
      load = capacity - s_t;
    } else {
      // The deficit is built as -(slack + 1) + 1 so that negating the smallest int64 cannot
      // overflow. For INT64_MIN this gives INT64_MAX + 1 = 2^63 as u64.
      const auto deficit = static_cast<std::uint64_t>(-(slack[t] + 1)) + 1;
      const auto sum = ipu_common::checked_add<std::uint64_t>(capacity, deficit);
      if (!sum) fail_check("projected resident load is outside u64");
      load = *sum;
    }
    const std::uint64_t held = t < permanent.size() ? permanent[t] : 0;
    // Permanent bytes already in the probe schedule are subtracted, clamped at zero.
    projected[t] = load > held ? load - held : 0;
  }
  return s.policy.with_projected_resident_bytes(std::move(projected));
}

void append_tail(ProbeState& probe, const EncoderProbeSettings& s, const ipu_compiler::MemoryPolicy& policy,
                 RepeatedEncoderSupportProbe& out) {
  // At least one instance must have been appended, since it is what leaves a deferred add.
  if (!probe.deferred) fail_check("support probe has no deferred residual tail");
  const std::size_t start = probe.schedule.phases.size();
  // Allocations from this index on belong to the tail, so tail_permanent counts only those.
  const std::size_t first_allocation = probe.schedule.allocations.size();
  // No later layer can fuse the final residual add, so it becomes an explicit operation here.
  siglip::materialize_deferred_residual_add(probe.schedule, std::move(*probe.deferred));
  probe.deferred.reset();
  auto normed = siglip::append_siglip_post_layer_norm_with_memory_policy(probe.schedule, probe.input,
                                                                         *s.weights, policy, probe.host);
  if (!s.post_norm_only) {
    const siglip::SiglipMapHeadShape shape{
        .batch = s.batch,
        .sequence_length = ipu_runtime::narrow<std::uint16_t>(s.weights->sequence_length()),
        .key_value_row_block = s.row_block,
        .tile_count = ipu_exchange::kC600TileCount,
        .sram_start = ipu_exchange::tile_memory::kDataWindowStart,
        .sram_end = ipu_exchange::tile_memory::kDataWindowEnd};
    siglip::SiglipMapHead head = siglip::append_siglip_map_head_batched_with_memory_policy(
        probe.schedule, normed, *s.weights, shape, policy, false, probe.host);
    probe.plans.push_back(std::move(head.attention_plan));
  }
  out.tail_transient =
      s.policy.transient_peak_bytes_by_tile(probe.schedule, start, probe.schedule.phases.size());
  out.tail_permanent =
      s.policy.permanent_bytes_by_tile(probe.schedule, first_allocation, probe.schedule.allocations.size());
  // Both vectors are padded with zeros (or cut) to exactly the tile count before indexing.
  out.tail_transient.resize(ipu_exchange::kC600TileCount, 0);
  out.tail_permanent.resize(ipu_exchange::kC600TileCount, 0);
  for (std::size_t t = 0; t < ipu_exchange::kC600TileCount; ++t) {
    // A tile's headroom is the larger transient peak (instance or tail) plus the tail's permanent
    // bytes: 100 and 150 with 40 permanent give 190. Overflow saturates at the u64 maximum.
    const std::uint64_t peak = std::max(out.instance_transient_maximum[t], out.tail_transient[t]);
    out.headroom[t] = ipu_common::checked_add<std::uint64_t>(peak, out.tail_permanent[t])
                          .value_or(std::numeric_limits<std::uint64_t>::max());
  }
}

}  // namespace

SlackStatistics SlackStatistics::of(const std::vector<std::int64_t>& slack) {
  SlackStatistics out;
  // For empty slack, minimum_slack keeps its default value.
  if (!slack.empty()) out.minimum_slack = *std::min_element(slack.begin(), slack.end());
  // Only strictly negative slack counts as overcommitted; zero does not.
  out.overcommitted_tiles = static_cast<std::uint64_t>(
      std::count_if(slack.begin(), slack.end(), [](std::int64_t v) { return v < 0; }));
  return out;
}

void RepeatedPlacementProbe::replace_support(RepeatedEncoderSupportProbe support) {
  placement_schedule = std::move(support.placement_schedule);
  headroom = std::move(support.headroom);
  tail_permanent = std::move(support.tail_permanent);
  tail_transient = std::move(support.tail_transient);
  instance_transient_maximum = std::move(support.instance_transient_maximum);
  probe_schedule = std::move(support.probe_schedule);
  attention_plans = std::move(support.attention_plans);
  template_region = std::move(support.template_region);
  // Records the current template's signature, so matches_template reports false once the
  // template's rotation changes after this support was set.
  built_signature = placement_template.rotation_signature();
}

bool RepeatedPlacementProbe::matches_template() const {
  return placement_template.rotation_signature() == built_signature;
}

RepeatedPlacementProbe RepeatedPlacementProbe::join(
    ipu_compiler::ResidentPlacementTemplate placement_template, RepeatedEncoderSupportProbe support) {
  RepeatedPlacementProbe probe{.placement_template = std::move(placement_template)};
  probe.replace_support(std::move(support));
  return probe;
}

RepeatedEncoderSupportProbe build_repeated_encoder_support_probe(
    const PatchEmbeddingPlan& embedding, const EncoderProbeSettings& settings,
    const ipu_compiler::ResidentPlacementTemplate& placement_template) {
  // The probe starts from copies of the embedding schedule, host tensors and output shards, so the
  // embedding plan is left untouched.
  ProbeState probe{
      .schedule = embedding.plan.schedule, .host = embedding.host_tensors, .input = embedding.output_shards};
  // At most two instances: 1 repetition gives 1 and 12 give 2. Zero repetitions append nothing and
  // fail at the region check below.
  const std::size_t instances = std::min<std::size_t>(settings.repetitions, 2);
  for (std::size_t i = 0; i < instances; ++i) append_instance(probe, settings, placement_template, i);

  RepeatedEncoderSupportProbe out;
  out.instance_transient_maximum = probe.instance_maximum;
  // Headroom starts as the instance maximum; append_tail overwrites it when the full model is
  // requested.
  out.headroom = probe.instance_maximum;
  out.tail_permanent.assign(ipu_exchange::kC600TileCount, 0);
  out.tail_transient.assign(ipu_exchange::kC600TileCount, 0);
  if (settings.full_model) {
    if (!probe.snapshot) fail_check("support probe has no placement schedule");
    const ipu_compiler::MemoryPolicy policy =
        tail_policy(probe, settings, placement_template, embedding.plan.schedule.allocations.size());
    append_tail(probe, settings, policy, out);
  }
  if (!probe.region) fail_check("support probe has no repeated instance");
  out.template_region = ipu_runtime::StaticTemplateRegion::from(*probe.region);
  if (!probe.snapshot) fail_check("support probe has no placement schedule");
  out.placement_schedule = std::move(*probe.snapshot);
  out.probe_schedule = std::move(probe.schedule);
  out.attention_plans = std::move(probe.plans);
  return out;
}

}  // namespace marwen

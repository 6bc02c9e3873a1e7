// Placement sessions of the encoder graph assembly: which recorded resident
// placement each layer replays, and the recording of a new one.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "encoder_graph_steps.hpp"
#include "ipu_common/log.hpp"
#include "marwen/precision_schedule.hpp"
#include "marwen/run_error.hpp"

namespace marwen::detail {
namespace {

namespace log = ipu_common::log;
using ipu_compiler::MemoryPolicy;
using ipu_compiler::ResidentPlacementTemplate;

// The least slack, 0 when there is none, and how many tiles have negative slack.
struct SlackSummary {
  std::int64_t minimum = 0;
  std::uint64_t overcommitted = 0;
};

SlackSummary summarise(const std::vector<std::int64_t>& slack) {
  SlackSummary summary;
  if (!slack.empty()) summary.minimum = *std::min_element(slack.begin(), slack.end());
  // For example, slack {5, -3, -1} gives a minimum of -3 and 2 overcommitted tiles.
  summary.overcommitted =
      static_cast<std::uint64_t>(std::count_if(slack.begin(), slack.end(), [](auto s) { return s < 0; }));
  return summary;
}

// Layers from `layer` on whose effective records equal its own as a whole.
std::size_t repetitions_from(const Assembly& assembly, std::size_t layer) {
  const auto first = assembly.effective(layer);
  std::size_t n = 0;
  while (layer + n < assembly.layer_count() && same_precision(assembly.effective(layer + n), first)) ++n;
  return n;
}

// The lengths of the host tensor set's four lists.
struct HostLengths {
  std::size_t inputs, input_bytes, weights, weight_bytes;
};

HostLengths lengths_of(const ipu_runtime::siglip::HostTensorSet& host) {
  return {host.inputs.size(), host.input_bytes.size(), host.weights.size(), host.weight_bytes.size()};
}

void cut_back(ipu_runtime::siglip::HostTensorSet& host, const HostLengths& lengths) {
  host.inputs.resize(lengths.inputs);
  host.input_bytes.resize(lengths.input_bytes);
  host.weights.resize(lengths.weights);
  host.weight_bytes.resize(lengths.weight_bytes);
}

// Records layer `layer` on the schedule, measures and optimises its
// placement, then rolls the schedule and the host data back.
PlacementSession record_session(Assembly& assembly, std::size_t layer, std::size_t layer_start) {
  // The returned session holds the template as the optimise call left it, and it covers n
  // instances starting at this layer.
  auto& schedule = assembly.graph.schedule;
  auto& host = assembly.graph.host_tensors;
  const auto& policy = assembly.graph.memory_policy;
  const auto precision = assembly.effective(layer);
  const std::size_t n = repetitions_from(assembly, layer);
  // A full copy of the schedule, restored below to undo the recorded layer.
  ipu_compiler::Schedule kept = schedule;
  const auto lengths = lengths_of(host);

  ResidentPlacementTemplate placement_template;
  const MemoryPolicy recording = policy.record_resident_placement(placement_template, schedule, n);
  (void)ipu_runtime::siglip::append_siglip_encoder_layer_batched_with_precision(
      schedule, assembly.layer_request(layer, recording, precision), host);
  recording.finish_resident_placement();

  const auto transient = policy.transient_peak_bytes_by_tile(schedule, layer_start, schedule.phases.size());
  const std::uint64_t maximum = transient.empty() ? 0 : *std::max_element(transient.begin(), transient.end());
  const std::uint64_t sum = std::accumulate(transient.begin(), transient.end(), std::uint64_t{0});
  const std::uint64_t mean = schedule.tile_count == 0 ? 0 : sum / schedule.tile_count;
  // The allocation count before the append, so the slack covers only the recorded layer's
  // allocations.
  const std::size_t first_repeated = kept.allocations.size();
  const auto initial =
      summarise(policy.repeated_resident_slack_by_tile(schedule, first_repeated, n, transient));
  const auto optimised = summarise(policy.optimize_repeated_resident_placement(placement_template, schedule,
                                                                               first_repeated, n, transient));
  log::info("marwen", "measured repeated-block transient headroom",
            {{"layer", std::uint64_t{layer}},
             {"repetitions", std::uint64_t{n}},
             {"maximum_transient_headroom", maximum},
             {"mean_transient_headroom", mean},
             {"initial_minimum_slack", initial.minimum},
             {"optimized_minimum_slack", optimised.minimum},
             {"initial_overcommitted_tiles", initial.overcommitted},
             {"optimized_overcommitted_tiles", optimised.overcommitted}});

  // Restoring the schedule and trimming the host lists lets the caller append the layer again from
  // layer_start.
  schedule = std::move(kept);
  cut_back(host, lengths);
  return {precision, std::move(placement_template), layer, n};
}

}  // namespace

SiglipEncoderPrecision Assembly::effective(std::size_t layer) const {
  return effective_precision(request.precisions.at(layer), layer, request.resident_f16_prefix);
}

// Scales are not compared.
bool same_kinds(const SiglipEncoderPrecision& a, const SiglipEncoderPrecision& b) noexcept {
  return a.qkv.kind == b.qkv.kind && a.attention_output.kind == b.attention_output.kind &&
         a.mlp_up.kind == b.mlp_up.kind && a.mlp_down.kind == b.mlp_down.kind;
}

// There are three cases: the last session's next instance when the kinds match, the probe's
// template for layer 0, or a session recorded here. The replay index is the layer's offset from
// the session's first layer.
MemoryPolicy layer_placement_policy(Assembly& assembly, std::size_t layer, std::size_t layer_start) {
  auto& sessions = assembly.graph.sessions;
  const auto& policy = assembly.graph.memory_policy;
  const auto precision = assembly.effective(layer);
  // Only the last session is compared, so a layer matching an older session starts a new one.
  if (!sessions.empty() && same_kinds(sessions.back().precision, precision)) {
    const auto& session = sessions.back();
    return policy.replay_resident_placement_instance(session.placement_template, layer - session.first_layer,
                                                     session.instances);
  }
  if (layer == 0) {
    // The probe can be used once, and only if the request carried one.
    if (assembly.probe_taken || !assembly.request.probe) {
      fail_check("initial repeated placement probe was already consumed");
    }
    assembly.probe_taken = true;
    sessions.push_back(
        {precision, std::move(assembly.request.probe->placement_template), 0, assembly.request.probe_layers});
    // Reset after the move, so the request holds no half-moved probe.
    assembly.request.probe.reset();
  } else {
    sessions.push_back(record_session(assembly, layer, layer_start));
  }
  const auto& session = sessions.back();
  // A new session starts at instance 0.
  return policy.replay_resident_placement_instance(session.placement_template, 0, session.instances);
}

}  // namespace marwen::detail

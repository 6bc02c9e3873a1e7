// The layer loop of the encoder graph assembly.
#include "marwen/encoder_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "encoder_graph_steps.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/lifetime/profile_metadata.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

namespace log = ipu_common::log;
namespace siglip = ipu_runtime::siglip;
using detail::Assembly;

// Folds the previous layer's held add into this layer and holds this one's.
void carry_residual_add(Assembly& assembly, siglip::SiglipEncoderLayer& layer, std::size_t start) {
  auto& schedule = assembly.graph.schedule;
  // The held add is cleared from the assembly before it is fused into the layer norm starting at
  // this layer's first phase.
  if (assembly.pending) {
    auto held = std::move(*assembly.pending);
    assembly.pending.reset();
    siglip::fuse_deferred_residual_into_layer_norm(schedule, start, std::move(held));
  }
  // When nothing is deferred, nothing is held and the next layer fuses nothing.
  auto deferred = siglip::defer_terminal_residual_add(schedule);
  if (!deferred) return;
  assembly.pending = std::move(deferred);
  if (layer.profile_stages.empty()) fail_check("encoder layer has profile stages");
  // The end of the last profile stage moves back only when an add was held. The empty check comes
  // first so back() is valid.
  layer.profile_stages.back().end_phase -= 2;
}

// Checks the layer's output at its last compute phase; true when checked.
bool check_layer_output(Assembly& assembly, std::size_t index, const siglip::SiglipEncoderLayer& layer,
                        std::size_t start) {
  // Layers that are not selected get no check and report false.
  if (!assembly.graph.settings.layers.contains(index)) return false;
  auto& phases = assembly.graph.schedule.phases;
  std::size_t phase = phases.size();
  while (phase > start && !phases[phase - 1].is_compute()) --phase;
  // Reaching start means the layer appended no compute phase.
  if (phase == start) fail_check("encoder layer has a compute phase");
  auto placements = append_finite_checks_at_phase(phases, phase - 1, layer.output);
  assembly.graph.finite_checks.push_back(
      {fmt::format("encoder_layer_{:02}_pre_residual", index), std::move(placements)});
  return true;
}

// The order matters: the policy is chosen before the append, the placement is finished, the
// residual add is carried, and stage regions are copied only after carry_residual_add has
// shortened them. The output is checked, the metadata handled, and the phases joined to a repeated
// region before the output becomes the next input.
void append_layer(Assembly& assembly, std::size_t index) {
  auto& graph = assembly.graph;
  auto& schedule = graph.schedule;
  const std::size_t start = schedule.phases.size();
  const auto precision = assembly.effective(index);
  // May record a new session, which appends and then rolls back the schedule, so start is still
  // the schedule's phase count afterwards.
  const auto policy = detail::layer_placement_policy(assembly, index, start);
  auto request = assembly.layer_request(index, policy, precision);
  request.profile_metadata = graph.settings.retain_profile_metadata;
  // Detailed diagnostics go only to the last layer.
  request.diagnostics = graph.settings.detailed && index + 1 == assembly.layer_count();
  auto layer = siglip::append_siglip_encoder_layer_batched_with_precision(schedule, request, graph.host_tensors);
  policy.finish_resident_placement();

  carry_residual_add(assembly, layer, start);
  for (const auto& stage : layer.profile_stages) {
    graph.profile_regions.push_back({stage.name, stage.first_phase, stage.end_phase});
  }
  // Runs after the deferral, so the check lands on a compute phase still left in the layer.
  const bool checked = check_layer_output(assembly, index, layer, start);
  // Both branches touch only this layer's phases, [start, end).
  if (graph.settings.retain_profile_metadata) {
    specialize_gemm_row_operations(schedule.phases, start, schedule.phases.size());
  } else {
    // Renamed and stripped in one pass: each command is copied once.
    ipu_compiler::discard_profile_metadata(schedule, start, schedule.phases.size(),
                                           specialized_gemm_kernel_name);
  }
  join_repeated_region(graph.repeated_regions, schedule, checked, precision, start);
  assembly.layer_variants.push_back(siglip::attention_kernel_variant(layer.attention));

  log::info("marwen", "accumulated SigLIP compiler state",
            {{"layer", std::uint64_t{index}},
             {"phases", std::uint64_t{schedule.phases.size()}},
             {"allocations", std::uint64_t{schedule.allocations.size()}},
             {"host_bindings", std::uint64_t{graph.host_tensors.inputs.size()}},
             {"host_bytes", std::uint64_t{graph.host_tensors.input_bytes.size()}}});
  // This layer's output is the next layer's input, or the tail's.
  assembly.input = layer.output;
  graph.last_layer = std::move(layer);
}

// Per phase of [start, end): whether it is an exchange phase that moves at
// least one byte. An exchange phase that moves nothing lowers to no exchange
// step on any tile, so it is absent from the tile programs.
std::vector<bool> moving_exchanges(const ipu_compiler::Schedule& schedule, std::size_t start,
                                   std::size_t end) {
  std::vector<bool> moving;
  moving.reserve(end - start);
  for (std::size_t p = start; p < end; ++p) {
    const auto* exchange = schedule.phases[p].if_exchange();
    // A non-exchange phase, where if_exchange gives null, counts as false.
    moving.push_back(exchange != nullptr && std::ranges::any_of(exchange->transfers, [](const auto& t) {
                       return t.bytes != 0;
                     }));
  }
  return moving;
}

}  // namespace

// Adds the phases [start, end) as a new instance of the last entry when they match it. A match
// needs the same check flag, the same projection kinds, compatibility and an equal pattern of
// moving exchanges. Otherwise it opens a new region.
void join_repeated_region(std::vector<RepeatedRegionEntry>& entries, const ipu_compiler::Schedule& schedule,
                          bool checked, const SiglipEncoderPrecision& precision, std::size_t start) {
  const std::size_t end = schedule.phases.size();
  if (!entries.empty()) {
    auto& last = entries.back();
    // The instances of one region share one code body on every tile: the
    // same phase kinds, and exchanges present in the same phases.
    const auto& [first_start, first_end] = last.region.instances().front();
    if (last.has_finite_checks == checked && detail::same_kinds(last.precision, precision) &&
        last.region.is_compatible(schedule, start, end) &&
        moving_exchanges(schedule, first_start, first_end) == moving_exchanges(schedule, start, end)) {
      last.region.push_instance(schedule, start, end);
      return;
    }
  }
  // Names count up from 0 in the order regions are created.
  ipu_compiler::RepeatedRegion region(fmt::format("siglip_encoder_layer_{}", entries.size()), schedule, start,
                                      end);
  entries.push_back({checked, precision, std::move(region)});
}

EncoderGraphRequest EncoderGraphRequest::of(const EncoderConfiguration& configuration,
                                            PatchEmbeddingPlan embedding, std::uint16_t row_block,
                                            const SiglipEncoderTuning& tuning, RepeatedPlacementProbe probe,
                                            std::size_t probe_layers,
                                            std::optional<ipu_runtime::ProfileGranularity> profile) {
  EncoderGraphRequest request;
  // Moves out of the embedding, which is taken by value.
  request.schedule = std::move(embedding.plan.schedule);
  request.host_tensors = std::move(embedding.host_tensors);
  request.embedding_output = std::move(embedding.output_shards);
  request.memory_policy = configuration.memory_policy;
  request.sizes = configuration.sizes;
  request.layers = configuration.layers;
  request.row_block = row_block;
  request.tuning = tuning;
  request.precisions = configuration.precisions;
  request.resident_f16_prefix = configuration.resident_f16_prefix;
  request.probe = std::move(probe);
  request.probe_layers = probe_layers;
  request.profile = profile;
  return request;
}

EncoderGraph assemble_encoder_graph(EncoderGraphRequest request, const ipu_models::SiglipWeights& weights,
                                    const Environment& env) {
  Assembly assembly{weights, env, std::move(request), {}, {}, {}, false, {}};
  auto& graph = assembly.graph;
  auto& req = assembly.request;
  // Any profile granularity other than Graph counts as fine.
  const bool fine_profile = req.profile.has_value() && *req.profile != ipu_runtime::ProfileGranularity::Graph;
  graph.settings = read_diagnostics_settings(env, req.layers.layer_count, req.sizes.batch_size, fine_profile);
  graph.schedule = std::move(req.schedule);
  graph.memory_policy = req.memory_policy;
  graph.host_tensors = std::move(req.host_tensors);
  graph.sizes = req.sizes;
  assembly.input = std::move(req.embedding_output);
  // The embedding region spans every phase present before the first layer.
  graph.profile_regions.push_back({"embedding", 0, graph.schedule.phases.size()});
  // Checked before the loop, since Assembly::effective uses at() on the precisions.
  if (req.precisions.size() < req.layers.layer_count) {
    fail_check("encoder precisions cover {} layers, expected {}", req.precisions.size(),
               req.layers.layer_count);
  }
  for (std::size_t layer = 0; layer < req.layers.layer_count; ++layer) append_layer(assembly, layer);
  // The tail fails unless the last layer left a held residual add.
  detail::append_encoder_tail(assembly);
  return std::move(assembly.graph);
}

}  // namespace marwen

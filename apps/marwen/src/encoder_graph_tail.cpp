// The tail of the encoder graph assembly: everything after the last layer.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <utility>

#include "encoder_graph_steps.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/map_head.hpp"
#include "ipu_runtime/siglip/post_layer_norm.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen::detail {
namespace {

namespace log = ipu_common::log;
namespace siglip = ipu_runtime::siglip;

// Checks `shards` at the schedule's last phase as stage `name`.
void check_at_last_phase(EncoderGraph& graph, std::string name, const RowShards& shards) {
  auto& phases = graph.schedule.phases;
  auto placements = append_finite_checks_at_phase(phases, phases.size() - 1, shards);
  graph.finite_checks.push_back({std::move(name), std::move(placements)});
}

// The attention pack and unpack codelets are built once, for one shape: the
// encoder's and the pooling head's plans must agree on it, or one of them
// would pack its blocks in the other's layout. Stops before any build, naming
// both shapes and the setting that moves the encoder's.
void require_one_pack_shape(const ipu_compiler::attention::FlashAttentionPlan& encoder,
                            const ipu_compiler::attention::FlashAttentionPlan& head) {
  if (encoder.head_dimension == head.head_dimension &&
      encoder.padded_head_dimension == head.padded_head_dimension &&
      encoder.key_block_columns == head.key_block_columns) {
    return;
  }
  fail_check(
      "the attention pack codelets serve one shape, but the encoder's attention has head dimension {}, "
      "padded head dimension {} and key block columns {} while the pooling head's has {}, {} and {}; "
      "choose {} so that both use {} key block columns",
      encoder.head_dimension, encoder.padded_head_dimension, encoder.key_block_columns, head.head_dimension,
      head.padded_head_dimension, head.key_block_columns, "IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS",
      head.key_block_columns);
}

// The post-LayerNorm and, unless only it is asked for, the pooling head.
void append_full_model_tail(Assembly& assembly) {
  auto& graph = assembly.graph;
  const auto& sizes = graph.sizes;
  auto post = siglip::append_siglip_post_layer_norm_with_memory_policy(
      graph.schedule, graph.last_layer.output, assembly.weights, graph.memory_policy, graph.host_tensors);
  if (!graph.settings.layers.empty()) check_at_last_phase(graph, "post_norm_pre_map", post);
  graph.attention_plans.push_back(graph.last_layer.attention);
  if (assembly.request.layers.post_norm_only) {
    graph.output = {"post_layernorm", sizes.rows, std::move(post)};
    return;
  }
  // The boundary diagnostics read the post-LayerNorm back after the head, so
  // its memory must not be handed to the head's later steps.
  const siglip::SiglipMapHeadShape shape{.batch = sizes.batch_size,
                                         .sequence_length = sizes.sequence_length,
                                         .key_value_row_block = assembly.request.row_block,
                                         .tile_count = assembly.tile_count(),
                                         .sram_start = ipu_exchange::tile_memory::kDataWindowStart,
                                         .sram_end = ipu_exchange::tile_memory::kDataWindowEnd,
                                         .keep_input = graph.settings.boundaries};
  auto head = siglip::append_siglip_map_head_batched_with_memory_policy(
      graph.schedule, post, assembly.weights, shape, graph.memory_policy, graph.settings.map_diagnostics,
      graph.host_tensors);
  dump_map_attention_placement(head.attention_plan, assembly.env, std::cout);
  const auto rows = to_u16(std::uint64_t{siglip::kMapProbeRows} * sizes.batch_size, "MAP output row count");
  graph.output = {"pooler_output", rows, std::move(head.output)};
  require_one_pack_shape(graph.last_layer.attention, head.attention_plan);
  graph.attention_plans.push_back(std::move(head.attention_plan));
  graph.attention_plans_include_map = true;
  graph.post_layer_norm = std::move(post);
  graph.map_diagnostics = std::move(head.diagnostics);
}

// Every layer's attention kernels must be renamed and built with one of the
// plans handed to the codelet build; a layer planned with other block sizes
// would call kernels no object defines.
void require_covered_attention(const Assembly& assembly) {
  std::vector<siglip::AttentionKernelVariant> covered;
  for (const auto& plan : assembly.graph.attention_plans) {
    if (auto variant = siglip::attention_kernel_variant(plan)) covered.push_back(*variant);
  }
  for (std::size_t layer = 0; layer < assembly.layer_variants.size(); ++layer) {
    const auto& variant = assembly.layer_variants[layer];
    if (variant && std::find(covered.begin(), covered.end(), *variant) == covered.end()) {
      fail_check("attention kernels of encoder layer {} are not covered by the compiled attention variants",
                 layer);
    }
  }
}

// Logs the tile with the most permanent plus peak transient bytes.
void measure_memory_pressure(const EncoderGraph& graph) {
  const auto& schedule = graph.schedule;
  const auto& policy = graph.memory_policy;
  const auto permanent = policy.permanent_bytes_by_tile(schedule, 0, schedule.allocations.size());
  const auto transient = policy.transient_peak_bytes_by_tile(schedule, 0, schedule.phases.size());
  const std::size_t tiles = std::min(permanent.size(), transient.size());
  std::size_t worst = 0;
  std::uint64_t worst_bytes = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const std::uint64_t working = permanent[tile] + transient[tile];
    if (working >= worst_bytes) {
      worst = tile;
      worst_bytes = working;
    }
  }
  const __int128 slack = static_cast<__int128>(policy.resident_capacity_bytes()) - worst_bytes;
  const auto clamped = static_cast<std::int64_t>(std::clamp<__int128>(
      slack, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  log::info("marwen", "measured complete graph logical memory pressure",
            {{"worst_tile", std::uint64_t{worst}},
             {"worst_working_bytes", worst_bytes},
             {"permanent_bytes", tiles == 0 ? std::uint64_t{0} : permanent[worst]},
             {"transient_bytes", tiles == 0 ? std::uint64_t{0} : transient[worst]},
             {"minimum_slack", clamped}});
}

}  // namespace

void append_encoder_tail(Assembly& assembly) {
  auto& graph = assembly.graph;
  auto& schedule = graph.schedule;
  if (!assembly.pending) fail_check("encoder layer has a terminal residual add");
  auto held = std::move(*assembly.pending);
  assembly.pending.reset();
  siglip::materialize_deferred_residual_add(schedule, std::move(held));
  if (!graph.settings.layers.empty()) {
    check_at_last_phase(graph, "encoder_final_post_residual", graph.last_layer.output);
  }
  if (graph.profile_regions.empty()) fail_check("encoder layer has a profile region");
  graph.profile_regions.back().end = schedule.phases.size();
  graph.intermediate_width = siglip::padded_intermediate_size(assembly.weights.config().intermediate_size);

  const bool full_model = assembly.request.layers.full_model;
  if (full_model) {
    append_full_model_tail(assembly);
  } else {
    const auto last = assembly.layer_count() - 1;
    graph.output = {siglip::encoder_layer_name(last), graph.sizes.rows, graph.last_layer.output};
    graph.attention_plans.push_back(graph.last_layer.attention);
  }
  place_finite_check_buffers(schedule, graph.memory_policy, graph.finite_checks);
  require_covered_attention(assembly);
  graph.attention_variants = siglip::consolidate_attention_kernel_variants(
      schedule, std::span<const ipu_compiler::attention::FlashAttentionPlan>(graph.attention_plans));
  if (graph.profile_regions.back().end < schedule.phases.size()) {
    graph.profile_regions.push_back({full_model ? "post_norm_map_head" : "output",
                                     graph.profile_regions.back().end, schedule.phases.size()});
  }
  specialize_gemm_row_operations(schedule.phases, 0, schedule.phases.size());
  measure_memory_pressure(graph);
  graph.plan_only = assembly.env.is_set(vars::kPlanOnly);
}

}  // namespace marwen::detail

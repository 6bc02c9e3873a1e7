// Output bindings, weight read-backs and the executable graph.
#include "marwen/host_bindings.hpp"

#include <algorithm>
#include <numeric>

#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/host_input.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

using ipu_package::Binding;

const ipu_exchange::Topology& c600() {
  // The topology is built once, on first use, and shared by every binding below.
  static const auto topology = ipu_exchange::Topology::c600();
  return topology;
}

std::uint64_t binding_size(const Binding& binding) {
  // Total length over all slices of a binding; weight_verification uses it to step through the
  // host weight bytes.
  return std::accumulate(binding.slices.begin(), binding.slices.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const auto& slice) { return sum + slice.length; });
}

std::uint32_t to_u32(std::uint64_t value, std::string_view quantity) {
  // 4294967295 passes and 4294967296 fails, using the same message format as to_u16.
  if (value > UINT32_MAX)
    fail_check("{} {}: out of range integral type conversion attempted", quantity, value);
  return static_cast<std::uint32_t>(value);
}

bool has_prefix(std::string_view name, std::span<const std::string> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return name.starts_with(p); });
}

void push_detailed_diagnostics(const EncoderGraph& graph, std::vector<Binding>& out) {
  const auto& diagnostics = graph.last_layer.diagnostics;
  // Detailed output needs the retained intermediates; without them this is a check failure.
  if (!diagnostics) fail_check("detailed diagnostics retain encoder intermediates");
  const auto rows = graph.sizes.rows;
  const auto hidden = graph.sizes.hidden_size;
  // Each entry becomes a rows-by-hidden binding in the listed order. layer_norm2 comes from the
  // last layer itself, not from its diagnostics.
  const std::pair<const char*, const RowShards*> lists[] = {
      {"encoder_input", &diagnostics->encoder_input},
      {"layer_norm1", &diagnostics->layer_norm1},
      {"query", &diagnostics->query},
      {"key", &diagnostics->key},
      {"value", &diagnostics->value},
      {"attention_hidden", &diagnostics->attention_hidden},
      {"attention_residual", &diagnostics->attention_residual},
      {"layer_norm2", &graph.last_layer.layer_norm2}};
  for (const auto& [name, shards] : lists) out.push_back(row_shard_binding(name, rows, hidden, *shards));
  out.push_back(ipu_runtime::blocked_data::block_binding_typed("mlp_gelu", rows, graph.intermediate_width,
                                                               graph.last_layer.mlp_gelu, "f16", 2));
}

void push_map_diagnostics(const EncoderGraph& graph, std::vector<Binding>& out) {
  const auto& diagnostics = *graph.map_diagnostics;
  // Twelve rows per batch item; for example, a batch of 4 gives 48 rows. A batch whose row count
  // passes 65535 fails in to_u16.
  const auto rows = to_u16(std::uint64_t{12} * graph.sizes.batch_size, "MAP diagnostic row count");
  if (!graph.attention_plans_include_map) fail_check("MAP diagnostics require MAP attention");
  // The last attention plan is taken as the MAP plan, which the check above requires.
  for (auto& binding : map_attention_bindings(graph.attention_plans.back()))
    out.push_back(std::move(binding));
  const auto hidden = graph.sizes.hidden_size;
  out.push_back(row_shard_binding("map_attention_hidden", rows, hidden, diagnostics.attention_heads));
  out.push_back(row_shard_binding("map_attention_residual", rows, hidden, diagnostics.attention_output));
  out.push_back(row_shard_binding("map_norm", rows, hidden, diagnostics.layer_norm_output));
  out.push_back(ipu_runtime::blocked_data::block_binding_typed("map_mlp_gelu", rows, graph.intermediate_width,
                                                               diagnostics.gelu_output, "f16", 2));
}

// One buffer of every placement of a list, back to back from host offset 0.
template <typename Placement, typename Slice>
Binding placement_binding(std::string name, std::string type, std::uint64_t element_bytes,
                          const std::vector<Placement>& placements, Slice slice) {
  // Slices sit back to back from host offset 0 in placement order, and each maps to its tile's
  // physical id and device address.
  Binding binding{std::move(name), std::move(type), {}, {}};
  std::uint64_t offset = 0;
  for (const auto& placement : placements) {
    const auto [address, length] = slice(placement);
    binding.slices.push_back({offset, length, c600().physical(placement.tile), address});
    offset += length;
  }
  // The shape is one-dimensional: total bytes divided by the element size. For example, two
  // 96-byte slices of f16 give 192 / 2 = 96.
  binding.shape = {to_u32(offset / element_bytes, "MAP attention element count")};
  return binding;
}

// Rounds up to a multiple of 16: 72 becomes 80, while 64 and 0 stay the same.
std::uint64_t round16(std::uint64_t value) { return (value + 15) / 16 * 16; }

}  // namespace

WeightVerification weight_verification(const ipu_runtime::siglip::HostTensorSet& host,
                                       std::span<const std::string> prefixes) {
  WeightVerification result;
  // With no prefixes there is no verification, and the coverage and match checks below are skipped
  // too.
  if (prefixes.empty()) return result;
  std::uint64_t offset = 0;
  const std::uint64_t total = host.weight_bytes.size();
  std::vector<bool> matched(prefixes.size(), false);
  // host.weight_bytes is read as the weights' bytes in the same order as host.weights, so the
  // offset advances for every weight, whether matched or not.
  for (const auto& weight : host.weights) {
    const std::uint64_t size = binding_size(weight);
    for (std::size_t p = 0; p < prefixes.size(); ++p) {
      // Matches are tracked per prefix, so a prefix that matches nothing is found even when other
      // prefixes match.
      if (weight.name.starts_with(prefixes[p])) matched[p] = true;
    }
    if (has_prefix(weight.name, prefixes)) {
      // Bounds are checked before the expected bytes are copied out.
      if (offset + size > total) {
        fail_check("range end index {} out of range for slice of length {}", offset + size, total);
      }
      // The copy keeps the weight's device slices under a "verify." name. The expected bytes are
      // appended in the same order as these bindings.
      Binding verify = weight;
      verify.name = "verify." + weight.name;
      result.bindings.push_back(std::move(verify));
      result.expected.insert(result.expected.end(),
                             host.weight_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             host.weight_bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
    offset += size;
  }
  // The binding sizes must add up exactly to the host weight bytes, so that every offset used
  // above lines up.
  if (offset != total) {
    fail_check(
        "assertion `left == right` failed: verified weight bindings cover the weight bytes\n  left: {}\n "
        "right: {}",
        offset, total);
  }
  // A prefix that names no weight would verify nothing and still report a match.
  for (std::size_t p = 0; p < prefixes.size(); ++p) {
    if (!matched[p]) {
      // The message shows the first weight's name as an example of naming, or an empty string when
      // there are no weights.
      fail_config("{} prefix \"{}\" matches no weight (weights are named like \"{}\")",
                  vars::kVerifyWeightPrefixes, prefixes[p],
                  host.weights.empty() ? std::string() : host.weights.front().name);
    }
  }
  return result;
}

Binding finite_check_binding(const FiniteCheckStage& stage) {
  const auto n = to_u32(stage.placements.size(), "finite-check placement count");
  // Shape is {placement count, 6} of u32. Placement i occupies host bytes starting at i *
  // kFiniteCheckResultBytes.
  Binding binding{stage.name + "_finite", "u32", {n, 6}, {}};
  for (std::uint64_t i = 0; i < stage.placements.size(); ++i) {
    const auto& placement = stage.placements[i];
    binding.slices.push_back({kFiniteCheckResultBytes * i, kFiniteCheckResultBytes,
                              c600().physical(placement.tile), placement.address});
  }
  return binding;
}

std::vector<Binding> map_attention_bindings(const ipu_compiler::attention::FlashAttentionPlan& plan) {
  using Task = ipu_compiler::attention::AttentionTaskPlacement;
  using KeyValue = ipu_compiler::attention::AttentionKeyValuePlacement;
  const std::uint64_t head = plan.head_dimension;
  // Example: a head dimension of 72 pads to 80, and 100 key-block rows pad to 112.
  const std::uint64_t padded_head = round16(plan.head_dimension);
  const std::uint64_t padded_keys = round16(plan.key_block_rows);
  using Range = std::pair<std::uint32_t, std::uint64_t>;
  std::vector<Binding> out;
  out.push_back(placement_binding("map_attention_query", "f16", 2, plan.tasks, [&](const Task& t) {
    // Query bytes are rows times the padded head times 2; for example, 8 rows at head 72 give 8 *
    // 80 * 2 = 1280.
    return Range{t.query_address, t.query_rows * padded_head * 2};
  }));
  out.push_back(
      placement_binding("map_attention_key", "f16", 2, plan.key_value_blocks, [](const KeyValue& kv) {
        return Range{kv.key_address, kv.bytes};
      }));
  out.push_back(
      placement_binding("map_attention_value", "f16", 2, plan.key_value_blocks, [](const KeyValue& kv) {
        return Range{kv.value_address, kv.bytes};
      }));
  out.push_back(placement_binding("map_attention_accumulator", "f32", 4, plan.tasks, [&](const Task& t) {
    // Four bytes per unpadded head element plus 8 more per row; 8 rows at head 72 give 8 * (288 +
    // 8) = 2368 bytes, shape 592.
    return Range{t.accumulator_address, t.query_rows * (4 * head + 8)};
  }));
  out.push_back(placement_binding("map_attention_scores", "f16", 2, plan.tasks, [&](const Task& t) {
    // The scores buffer is sized by the larger of the padded head and the padded key rows.
    return Range{t.scores_address, t.query_rows * 2 * std::max(padded_head, padded_keys)};
  }));
  out.push_back(placement_binding("map_attention_weights", "f16", 2, plan.tasks, [&](const Task& t) {
    return Range{t.weights_address, t.query_rows * 2 * padded_keys};
  }));
  out.push_back(placement_binding("map_attention_task_output", "f16", 2, plan.tasks, [&](const Task& t) {
    // The task output uses the unpadded head, unlike the query buffer.
    return Range{t.output_address, t.query_rows * 2 * head};
  }));
  return out;
}

std::vector<Binding> output_bindings(const EncoderGraph& graph, std::span<const Binding> verification) {
  std::vector<Binding> out;
  // Binding order: detailed diagnostics, finite checks, post-layer-norm output, MAP diagnostics,
  // then the main output, with verification bindings last.
  if (graph.settings.detailed) {
    push_detailed_diagnostics(graph, out);
  }
  for (const auto& stage : graph.finite_checks) out.push_back(finite_check_binding(stage));
  // The post-layer-norm output is bound only when boundaries are requested and the graph has one.
  if (graph.settings.boundaries && graph.post_layer_norm) {
    out.push_back(row_shard_binding("post_layernorm", graph.sizes.rows, graph.sizes.hidden_size,
                                    *graph.post_layer_norm));
  }
  if (graph.map_diagnostics) push_map_diagnostics(graph, out);
  out.push_back(
      row_shard_binding(graph.output.name, graph.output.rows, graph.sizes.hidden_size, graph.output.shards));
  out.insert(out.end(), verification.begin(), verification.end());
  return out;
}

HostBindings bind_host_tensors(EncoderGraph& graph, const Environment& env) {
  const auto prefixes = read_verify_weight_prefixes(env);
  // Verification is built before any part of the graph is moved, and an unmatched prefix fails
  // here.
  auto verification = weight_verification(graph.host_tensors, prefixes);
  HostBindings result;
  result.invocations = read_invocation_count(env);
  // The host input is built for the number of invocations that was read.
  result.host_input = host_input_bytes(graph.host_tensors, result.invocations);
  result.graph.outputs = output_bindings(graph, verification.bindings);
  result.expected_weight_bytes = std::move(verification.expected);
  // output_bindings has already read the graph, so the schedule can now be moved out; after this,
  // graph.schedule is no longer usable. The policy, weights and inputs are copied.
  result.graph.schedule = std::move(graph.schedule);
  result.graph.memory_policy = graph.memory_policy;
  result.graph.weights = graph.host_tensors.weights;
  result.graph.inputs = graph.host_tensors.inputs;
  return result;
}

}  // namespace marwen

// The reference computation's test faults by name, and the weight faults.
#include "siglip_reference/reference_faults.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace siglip_reference {
namespace {

// The eight test faults by their command-line names. The table's order is the order
// `reference_fault_names` lists them, and `reference_fault_named` searches it front to back.
// `ReferenceFault::None` has no entry, so it cannot be chosen by name.
constexpr std::array<std::pair<std::string_view, ReferenceFault>, 8> kFaults = {{
    {"shuffled-mlp-weight", ReferenceFault::ShuffledMlpWeight},
    {"negated-query", ReferenceFault::NegatedQuery},
    {"zeroed-position-embedding", ReferenceFault::ZeroedPositionEmbedding},
    {"negated-probe", ReferenceFault::NegatedProbe},
    {"zeroed-layer-norm-bias", ReferenceFault::ZeroedLayerNormBias},
    {"skipped-bias-add", ReferenceFault::SkippedBiasAdd},
    {"relu-for-gelu", ReferenceFault::ReluForGelu},
    {"unscaled-softmax", ReferenceFault::UnscaledSoftmax},
}};

// Builds the names list at compile time from `kFaults`, so the two lists cannot drift apart.
// `reference_fault_names` returns a span over this static array, so the span stays valid for the
// whole program.
constexpr std::array<std::string_view, kFaults.size()> kNames = [] {
  std::array<std::string_view, kFaults.size()> names{};
  for (std::size_t i = 0; i < kFaults.size(); ++i) names[i] = kFaults[i].first;
  return names;
}();

// The tensor each weight fault changes.
std::string_view faulty_tensor(ReferenceFault fault) {
  // Only the five weight faults name a tensor, and each of those is in layer 0 or outside the
  // encoder. `SkippedBiasAdd`, `ReluForGelu` and `UnscaledSoftmax` get an empty name, so
  // `apply_weight_fault` leaves every tensor alone for them.
  switch (fault) {
    case ReferenceFault::ShuffledMlpWeight:
      return "vision_model.encoder.layers.0.mlp.fc1.weight";
    case ReferenceFault::NegatedQuery:
      return "vision_model.encoder.layers.0.self_attn.q_proj.weight";
    case ReferenceFault::ZeroedPositionEmbedding:
      return "vision_model.embeddings.position_embedding.weight";
    case ReferenceFault::NegatedProbe:
      return "vision_model.head.probe";
    case ReferenceFault::ZeroedLayerNormBias:
      return "vision_model.encoder.layers.0.layer_norm1.bias";
    default:
      return {};
  }
}

// A fixed Fisher-Yates shuffle (SplitMix64 steps): the same on every machine.
void shuffle(std::vector<float>& values) {
  // A fixed starting state means the permutation depends only on the vector's length. The same
  // tensor is shuffled the same way on every run.
  std::uint64_t state = 0x5eed;
  // Walks from the back: step i picks a slot in [0, i) and swaps it into slot i-1. A vector of 0
  // or 1 values is left unchanged.
  for (std::size_t i = values.size(); i > 1; --i) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::swap(values[i - 1], values[z % i]);
  }
}

}  // namespace

std::span<const std::string_view> reference_fault_names() { return kNames; }

// Linear, case-sensitive, exact match over the table. An unknown name gives nullopt, which
// `parse_tool_options` turns into an error listing the known names.
std::optional<ReferenceFault> reference_fault_named(std::string_view name) {
  for (const auto& [fault_name, fault] : kFaults) {
    if (fault_name == name) return fault;
  }
  return std::nullopt;
}

void apply_weight_fault(ReferenceFault fault, std::string_view tensor_name, std::vector<float>& values) {
  // A tensor is touched only when its full name equals the fault's tensor. For example,
  // `NegatedQuery` on `layers.1.self_attn.q_proj.weight` changes nothing, because only layer 0 is
  // faulted. The empty check keeps non-weight faults from matching an empty name.
  if (tensor_name.empty() || tensor_name != faulty_tensor(fault)) return;
  switch (fault) {
    case ReferenceFault::ShuffledMlpWeight:
      shuffle(values);
      break;
    case ReferenceFault::NegatedQuery:
    case ReferenceFault::NegatedProbe:
      for (float& v : values) v = -v;
      break;
    // After the guard, only `ZeroedPositionEmbedding` and `ZeroedLayerNormBias` can reach here.
    // Both set their whole tensor to zero.
    default:
      std::ranges::fill(values, 0.0f);
      break;
  }
}

}  // namespace siglip_reference

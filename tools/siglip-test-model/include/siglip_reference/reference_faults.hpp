// Faults the test-model tool can inject into its reference computation (a
// test switch, never part of a run): with one injected, a correct run's
// result disagrees with the reference, and the end-to-end tests check that
// the run's verification stops. Weight faults change the tensors the
// reference reads; computation faults change one operation everywhere it is
// used. The written model is always the correct one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace siglip_reference {

enum class ReferenceFault {
  None,
  ShuffledMlpWeight,        // the first layer's mlp.fc1.weight, its elements shuffled
  NegatedQuery,             // the first layer's q_proj.weight negated
  ZeroedPositionEmbedding,  // the position embedding all zero
  NegatedProbe,             // the pooling head's probe negated
  ZeroedLayerNormBias,      // the first layer's layer_norm1.bias all zero
  SkippedBiasAdd,           // every linear layer without its bias
  ReluForGelu,              // ReLU wherever the tanh GeLU belongs
  UnscaledSoftmax,          // attention softmax without the 1/sqrt(d) scale
};

// The command-line names ("shuffled-mlp-weight", ...), None excluded.
std::span<const std::string_view> reference_fault_names();
std::optional<ReferenceFault> reference_fault_named(std::string_view name);

// The tensor as the faulty reference reads it (unchanged unless the fault
// concerns it).
void apply_weight_fault(ReferenceFault fault, std::string_view tensor_name, std::vector<float>& values);

}  // namespace siglip_reference

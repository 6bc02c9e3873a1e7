// Host bindings of the assembled encoder graph: which device tensors the host
// reads back (the last layer's and the pooling head's diagnostics, the
// finite-check results, the final output and the "verify." read-backs of
// chosen weights), the bytes those read-backs must return, and the
// executable graph handed to packaging. The input and weight bindings were
// made by the patch embedding and the model builder; they are passed on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_package/binding.hpp"
#include "ipu_runtime/blocked_data/host_bytes.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/environment.hpp"
#include "marwen/finite_checks.hpp"

namespace marwen {

// "f16" [rows, columns], one slice per shard at its C600 physical tile; a
// tile outside the numbering stops the run with the numbering's error.
using ipu_runtime::siglip::row_shard_binding;

// The "verify." copies of the weight bindings named by a prefix and the
// weight bytes they must read back.
struct WeightVerification {
  std::vector<ipu_package::Binding> bindings;
  ipu_runtime::blocked_data::HostBytes expected;
};

// Walks the weight bindings with a running offset into the weight bytes.
// Without prefixes: nothing, and no check. Stops when a matched binding ends
// beyond the weight bytes, or when the bindings do not add up to them.
WeightVerification weight_verification(const ipu_runtime::siglip::HostTensorSet& host,
                                       std::span<const std::string> prefixes);

// "{stage}_finite": "u32" [n, 6], slice i = 24 bytes at 24 i.
ipu_package::Binding finite_check_binding(const FiniteCheckStage& stage);

// The seven "map_attention_*" buffer bindings of the head's attention plan.
std::vector<ipu_package::Binding> map_attention_bindings(
    const ipu_compiler::attention::FlashAttentionPlan& plan);

// The output list: detailed diagnostics, finite checks, "post_layernorm",
// pooling-head diagnostics, the final output, then `verification`. The
// switches are those the assembly read (graph.settings).
std::vector<ipu_package::Binding> output_bindings(const EncoderGraph& graph,
                                                  std::span<const ipu_package::Binding> verification);

// Everything the host side of a run needs after the assembly.
struct HostBindings {
  ipu_runtime::ExecutableGraph graph;
  ipu_runtime::blocked_data::HostBytes expected_weight_bytes;
  std::uint32_t invocations = 1;
  ipu_runtime::blocked_data::HostBytes host_input;
};

// Makes the output and verification bindings and the host input, and moves
// the schedule out of `graph` into the executable graph (with a copy of the
// memory policy and the input and weight bindings). The rest of `graph`
// stays for verification.
HostBindings bind_host_tensors(EncoderGraph& graph, const Environment& env);

}  // namespace marwen

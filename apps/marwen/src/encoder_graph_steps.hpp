// The steps of the encoder graph assembly shared by its source files: the
// assembly's working state, the choice of a layer's placement policy and the
// tail after the last layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/siglip/deferred_residual_add.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "marwen/encoder_graph.hpp"

namespace marwen::detail {

// The assembly's working state while the layers are appended.
struct Assembly {
  const ipu_models::SiglipWeights& weights;
  const Environment& env;
  EncoderGraphRequest request;
  EncoderGraph graph;
  RowShards input;  // the next layer's input
  std::optional<ipu_runtime::siglip::DeferredResidualAdd> pending;
  bool probe_taken = false;
  // The attention kernel variant of every layer, in layer order.
  std::vector<std::optional<ipu_runtime::siglip::AttentionKernelVariant>> layer_variants;

  std::uint16_t tile_count() const noexcept { return graph.schedule.tile_count; }
  std::size_t layer_count() const noexcept { return request.layers.layer_count; }
  SiglipEncoderPrecision effective(std::size_t layer) const;

  // The builder's request for layer `layer` on the assembly's input, sizes,
  // row block, tile count and tuning (no profile metadata, no diagnostics).
  ipu_runtime::siglip::SiglipEncoderLayerRequest layer_request(std::size_t layer,
                                                               const ipu_compiler::MemoryPolicy& policy,
                                                               const SiglipEncoderPrecision& precision) const {
    const auto& sizes = request.sizes;
    return {.input = input,
            .weights = weights,
            .layer = layer,
            .batch_size = sizes.batch_size,
            .rows = sizes.rows,
            .hidden = sizes.hidden_size,
            .default_row_block_rows = request.row_block,
            .tile_count = tile_count(),
            .policy = policy,
            .precision = precision,
            .tuning = request.tuning};
  }
};

// Equal kinds of the four projections (scales ignored).
bool same_kinds(const SiglipEncoderPrecision& a, const SiglipEncoderPrecision& b) noexcept;

// The replay policy of layer `layer`: the current session's next instance,
// the probe's template for layer 0, or a new session recorded here.
ipu_compiler::MemoryPolicy layer_placement_policy(Assembly& assembly, std::size_t layer,
                                                  std::size_t layer_start);

// Everything after the last layer: held add, final check, profile region
// end, post-LayerNorm and pooling head, check buffers, attention variants,
// GEMM names and the memory-pressure measurement.
void append_encoder_tail(Assembly& assembly);

}  // namespace marwen::detail

/*
 * Appends the vision encoder's final layer norm over row-sharded input and stages its affine
 * parameters. The norm's SRAM window is the overall span of the policy's transient regions. The
 * scale and bias are pushed with the allocation count recorded before the norm, and the input's
 * lifetime ends afterwards. The window-based entry point builds a contiguous policy and forwards
 * to the policy-based one.
 */
#include "ipu_runtime/siglip/post_layer_norm.hpp"

#include <algorithm>

#include "ipu_common/fatal.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

namespace ipu_runtime::siglip {

using ipu_compiler::rowwise::RowShardPlacement;

ipu_compiler::SramRegion sram_window_of(std::span<const ipu_compiler::SramRegion> regions) {
  // An empty region list has no span, so it is a fatal error rather than an empty window.
  if (regions.empty()) ipu_common::fatal("an SRAM window needs at least one region");
  ipu_compiler::SramRegion window{regions.front().start, regions.front().end, false};
  // Takes the lowest start and highest end over all regions, so gaps between regions fall inside
  // the window: regions 0x100..0x200 and 0x400..0x500 give 0x100..0x500.
  for (const auto& region : regions) {
    window.start = std::min(window.start, region.start);
    window.end = std::max(window.end, region.end);
  }
  return window;
}

std::vector<RowShardPlacement> append_siglip_post_layer_norm_with_memory_policy(
    ipu_compiler::Schedule& schedule, std::span<const RowShardPlacement> input,
    const ipu_models::SiglipWeights& weights, const ipu_compiler::MemoryPolicy& policy, HostTensorSet& set) {
  const auto hidden = narrow<std::uint16_t>(weights.config().hidden_size);
  const auto window = sram_window_of(policy.transient_regions);
  const ipu_compiler::rowwise::AffineLayerNormConfig config{
      .sram_base = window.start, .sram_limit = window.end, .epsilon = weights.config().layer_norm_eps};
  // Recorded before the layer norm, so its parameters stay resident from its first allocation.
  const std::size_t first_allocation = schedule.allocations.size();
  auto norm =
      ipu_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
  const auto scale = weights.tensor_f32("vision_model.post_layernorm.weight");
  const auto bias = weights.tensor_f32("vision_model.post_layernorm.bias");
  push_named_layer_norm_affine(schedule, set, "post_layernorm.affine", hidden, norm.parameter_placements,
                               scale, bias, first_allocation);
  // Ended after the norm is appended, so the input is live only up to this step; unlike the MAP
  // head, there is no diagnostics switch to keep it.
  ipu_compiler::rowwise::end_tensor_lifetimes(schedule, input);
  return std::move(norm.output_shards);
}

std::vector<RowShardPlacement> append_siglip_post_layer_norm(ipu_compiler::Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const ipu_models::SiglipWeights& weights,
                                                             std::uint32_t window_start,
                                                             std::uint32_t window_end, HostTensorSet& set) {
  return append_siglip_post_layer_norm_with_memory_policy(
      schedule, input, weights, ipu_compiler::MemoryPolicy::contiguous(window_start, window_end), set);
}

}  // namespace ipu_runtime::siglip

// Affine LayerNorm planner: appends one LayerNorm over a row-sharded FP16
// activation (optionally fused with a residual add that comes first). Each
// input shard is normalised on its own tile into a new output shard in the
// memory policy's transient regions; the scale and shift live once, resident,
// on an owner tile that is recorded or replayed through the policy's resident
// placement session, and are sent to the other tiles before the compute phase.
// The model builder calls it for every LayerNorm of the encoder and the head.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace ipu_compiler::rowwise {

// Base and limit are only validated (base a multiple of 8 and below the
// limit); the SRAM used comes from the memory policy.
struct AffineLayerNormConfig {
  std::uint32_t sram_base = 0;
  std::uint32_t sram_limit = 0;
  float epsilon = 1e-6f;
};

struct AppendedAffineLayerNorm {
  // Row 0 (scale) and row 1 (shift) of the 2 x columns parameter matrix on the
  // owner tile; the caller fills them with the weight and the bias.
  std::vector<RowShardPlacement> parameter_placements;
  // One per input shard, in input order, on the input's tile.
  std::vector<RowShardPlacement> output_shards;
};

// The epsilon word the codelets take: epsilon x 2^30 rounded in single
// precision, halves away from zero, converted to 32 bits with saturation
// (negative values and NaN give 0). The planner accepts 1 ..= 0xFFFFF.
std::uint32_t layer_norm_epsilon_word(float epsilon) noexcept;
inline constexpr std::uint32_t kLargestLayerNormEpsilonWord = 0xFFFFF;

// LayerNorm without residual.
AppendedAffineLayerNorm append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> inputs, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy);

// Residual add then LayerNorm. Every input shard needs a residual shard with
// the same tile, row start, rows and columns (the lists may be in different
// orders), else CompileError (Graph) "fused residual LayerNorm requires
// matching colocated row shards".
AppendedAffineLayerNorm append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> inputs,
    std::span<const RowShardPlacement> residuals, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy);

// The planner behind both forms (residuals present = fused). Throws
// CompileError; allocations pushed before a failure stay in the store, but no
// phase is appended.
AppendedAffineLayerNorm append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> inputs,
    std::optional<std::span<const RowShardPlacement>> residuals, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy);

}  // namespace ipu_compiler::rowwise

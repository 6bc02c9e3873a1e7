/*
 * Appends a batched attention-pooling head to a compiler schedule and stages its weights as host
 * tensors. check_sizes validates and narrows the dimensions once. MapHeadBuilder::build then
 * appends the steps in order: replicate the probe, project it to queries, project the input to
 * keys and values, run flash attention, gather the heads back to row shards, project the output,
 * layer norm, an MLP (up, GELU, down), and a residual add. Between steps, blocked outputs are
 * reblocked to row shards and the producer's lifetime is ended, so each tensor stays live only
 * until its consumer is appended. With diagnostics set, intermediate tensors are kept alive and
 * returned with the output.
 */
#include "ipu_runtime/siglip/map_head.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "ipu_compiler/attention/attention_gather.hpp"
#include "ipu_compiler/attention/row_sharded_attention.hpp"
#include "ipu_compiler/gemm/a16_input_gemm.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/blocked_gelu.hpp"
#include "ipu_compiler/rowwise/residual_add.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/a16_linear.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::BlockPlacement;
using ipu_compiler::Schedule;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;
using Shards = std::vector<RowShardPlacement>;
using Blocks = std::vector<BlockPlacement>;

namespace lifetime = ipu_compiler::rowwise;

// The sizes of one head, checked before anything is appended.
struct MapSizes {
  std::uint16_t probe_rows = 0;           // P
  std::uint16_t input_rows = 0;           // R
  std::uint16_t hidden = 0;               // H
  std::uint16_t intermediate = 0;         // I
  std::uint16_t padded_intermediate = 0;  // I rounded up to 64
};

MapSizes check_sizes(std::span<const RowShardPlacement> input, const ipu_models::SiglipWeights& weights,
                     const SiglipMapHeadShape& shape) {
  // A zero batch or sequence would give zero input rows, which the shard check below would accept
  // for an empty shard list.
  if (shape.batch == 0 || shape.sequence_length == 0) {
    fail("MAP head batch size and sequence length must be nonzero");
  }
  // Computed in 32 bits before narrowing: batch 4 with sequence 729 gives 2916 rows, while batch
  // 100 with 729 gives 72900 and fails.
  const std::uint32_t input_rows = std::uint32_t{shape.batch} * shape.sequence_length;
  if (input_rows > UINT16_MAX) fail("MAP head input row count exceeds u16");
  std::uint64_t shard_rows = 0;
  for (const auto& shard : input) shard_rows += shard.rows;
  // The input shards must cover exactly batch times sequence rows, so extra or missing rows fail
  // here rather than during scheduling.
  if (shard_rows != input_rows) fail("MAP head input shards do not match its batch and sequence dimensions");
  const std::uint32_t probe_rows = std::uint32_t{shape.batch} * kMapProbeRows;
  if (probe_rows > UINT16_MAX) fail("MAP head probe row count exceeds u16");
  const std::size_t intermediate = weights.config().intermediate_size;
  // padded_intermediate rounds up to a multiple of 64, so 4304 becomes 4352 while 3072 stays 3072.
  MapSizes sizes{.probe_rows = static_cast<std::uint16_t>(probe_rows),
                 .input_rows = static_cast<std::uint16_t>(input_rows),
                 .hidden = narrow<std::uint16_t>(weights.config().hidden_size),
                 .intermediate = 0,
                 .padded_intermediate = narrow<std::uint16_t>((intermediate + 63) / 64 * 64)};
  sizes.intermediate = static_cast<std::uint16_t>(intermediate);  // below the padded size
  return sizes;
}

// Builds the head step by step; every linear shares the head's window,
// tiles, policy and host set.
class MapHeadBuilder {
 public:
  // Holds references to the schedule, weights, shape, policy and host set, so the builder must not
  // outlive any of them; only sizes_ is copied.
  MapHeadBuilder(Schedule& schedule, const ipu_models::SiglipWeights& weights,
                 const SiglipMapHeadShape& shape, const ipu_compiler::MemoryPolicy& policy, bool diagnostics,
                 HostTensorSet& set, const MapSizes& sizes)
      : schedule_(schedule),
        weights_(weights),
        shape_(shape),
        policy_(policy),
        diagnostics_(diagnostics),
        set_(set),
        sizes_(sizes) {}

  SiglipMapHead build(std::span<const RowShardPlacement> input);

 private:
  Blocks linear(std::string_view name, std::span<const RowShardPlacement> x, std::uint16_t rows,
                std::uint16_t columns, std::uint16_t weight_row_length, std::uint16_t slice_rows,
                std::uint16_t slice_first_row, std::span<const float> weight, std::span<const float> bias,
                std::uint16_t row_block_rows) {
    // Every linear uses the hidden size as its inner dimension and the head's tile count and SRAM
    // window; slice_rows and slice_first_row choose which rows of a fused weight it reads.
    const A16LinearLayer layer{.name = name,
                               .rows = rows,
                               .inner_dimension = sizes_.hidden,
                               .columns = columns,
                               .weight_row_length = weight_row_length,
                               .slice_rows = slice_rows,
                               .slice_first_row = slice_first_row,
                               .weight = weight,
                               .bias = bias,
                               .row_block_rows = row_block_rows,
                               .tile_count = shape_.tile_count,
                               .sram_start = shape_.sram_start,
                               .sram_end = shape_.sram_end};
    return append_a16_linear_c16_with_memory_policy(schedule_, x, layer, policy_, set_);
  }

  // Turns a linear's blocked output into row shards of rows_per_shard in the transient regions,
  // the form the next row-wise step consumes.
  Shards reblock(std::span<const BlockPlacement> blocks, std::uint16_t rows_per_shard) {
    return lifetime::append_c16_to_a16_row_shards_reblocked_in_arenas(
        schedule_, blocks, sizes_.hidden, rows_per_shard, policy_.transient_regions);
  }

  template <typename T>
  void end(const T& tensors) {
    lifetime::end_tensor_lifetimes(schedule_, tensors);
  }

  // With diagnostics these tensors stay live so build can return them; without diagnostics their
  // lifetimes end as soon as their consumer is appended.
  template <typename T>
  void end_unless_kept(const T& tensors) {
    if (!diagnostics_) end(tensors);
  }

  Shards probe();
  std::array<Shards, 2> keys_and_values(std::span<const RowShardPlacement> input,
                                        std::span<const float> weight, std::span<const float> bias);
  ipu_compiler::attention::FlashAttentionPlan attention(const Shards& query, const Shards& key,
                                                        const Shards& value);
  Blocks mlp_down(std::span<const BlockPlacement> gelu);

  Schedule& schedule_;
  const ipu_models::SiglipWeights& weights_;
  const SiglipMapHeadShape& shape_;
  const ipu_compiler::MemoryPolicy& policy_;
  bool diagnostics_;
  HostTensorSet& set_;
  MapSizes sizes_;
};

Shards MapHeadBuilder::probe() {
  const auto probe = weights_.tensor_f32("vision_model.head.probe");
  std::vector<float> matrix;
  matrix.reserve(std::size_t{sizes_.probe_rows} * probe.size());
  // Copies the whole probe tensor once for each of probe_rows rows, then uploads the matrix into
  // the resident regions in shards of kMapProbeRows rows.
  for (std::uint32_t row = 0; row < sizes_.probe_rows; ++row)
    matrix.insert(matrix.end(), probe.begin(), probe.end());
  return append_host_a16_matrix_in_arenas(schedule_, "map.probe", matrix, sizes_.probe_rows, sizes_.hidden,
                                          kMapProbeRows, policy_.resident_regions, set_);
}

// The key/value projection reads rows H .. 3H of the fused input projection.
std::array<Shards, 2> MapHeadBuilder::keys_and_values(std::span<const RowShardPlacement> input,
                                                      std::span<const float> weight,
                                                      std::span<const float> bias) {
  const std::uint16_t hidden = sizes_.hidden;
  // Keys and values come from one linear with 2H output columns, for example 1536 for H = 768,
  // narrowed to u16.
  const auto key_value_columns = narrow<std::uint16_t>(2 * std::uint32_t{hidden});
  // slice_rows 2H starting at row H selects the key and value part of the fused weight, skipping
  // the query rows that build reads from row 0.
  const Blocks key_value = linear("map.key_value", input, sizes_.input_rows, key_value_columns, hidden,
                                  key_value_columns, hidden, weight, bias, shape_.key_value_row_block);
  Blocks key_blocks;
  Blocks value_blocks;
  // Splits the blocks by column: columns below H are keys, and columns H to 2H are values shifted
  // left by H. With H = 768 and 64-column blocks, a value block at column 832 (block column 13)
  // becomes column 64 (block column 1).
  for (const auto& block : key_value) {
    if (block.column_start < hidden) {
      key_blocks.push_back(block);
    } else if (block.column_start < key_value_columns) {
      BlockPlacement value = block;
      value.column_start = static_cast<std::uint16_t>(value.column_start - hidden);
      value.block_column = static_cast<std::uint16_t>(value.block_column - hidden / block.columns);
      value_blocks.push_back(value);
    }
  }
  std::array<Shards, 2> shards{reblock(key_blocks, shape_.key_value_row_block),
                               reblock(value_blocks, shape_.key_value_row_block)};
  // The fused blocks are ended only after both reblocks have read them.
  end(key_value);
  // The input is ended only when the shape does not ask to keep it and diagnostics are off.
  if (!shape_.keep_input) end_unless_kept(input);
  return shards;
}

ipu_compiler::attention::FlashAttentionPlan MapHeadBuilder::attention(const Shards& query, const Shards& key,
                                                                      const Shards& value) {
  const auto heads = narrow<std::uint16_t>(weights_.config().num_attention_heads);
  // The phase count is recorded before appending, so specialize_attention_phases touches only the
  // phases this attention adds.
  const std::size_t first_phase = schedule_.phases.size();
  // Query rows and query block rows are both kMapProbeRows, so each batch's queries form a single
  // block.
  const ipu_compiler::attention::FlashAttentionConfig config{.data_base = shape_.sram_start,
                                                             .data_limit = shape_.sram_end,
                                                             .batch = shape_.batch,
                                                             .query_rows = kMapProbeRows,
                                                             .sequence_length = shape_.sequence_length,
                                                             .hidden_size = sizes_.hidden,
                                                             .heads = heads,
                                                             .query_block_rows = kMapProbeRows,
                                                             .key_block_rows = 0,
                                                             .tile_count = shape_.tile_count};
  auto plan = ipu_compiler::attention::append_flash_attention_from_a16_qkv_in_arenas(
      schedule_, query, key, value, config, policy_.transient_regions);
  log_attention_blocking("map", plan);
  specialize_attention_phases(schedule_.phases, first_phase, plan);
  // Query, key and value shards are ended once attention is appended, because no later step in
  // this head reads them.
  end(std::array<std::span<const RowShardPlacement>, 3>{query, key, value});
  // With diagnostics, every per-task tensor and every key/value block tensor of the plan is
  // retained, so it can still be read after the run.
  if (diagnostics_) {
    std::vector<TensorId> tensors;
    for (const auto& task : plan.tasks) {
      tensors.insert(tensors.end(), {task.query, task.accumulator, task.scores, task.weights, task.output});
    }
    for (const auto& block : plan.key_value_blocks) tensors.insert(tensors.end(), {block.key, block.value});
    lifetime::retain_tensor_lifetimes(schedule_, std::span<const TensorId>(tensors));
  }
  return plan;
}

Blocks MapHeadBuilder::mlp_down(std::span<const BlockPlacement> gelu) {
  // The inner dimension is padded_intermediate, so the GELU blocks, which carry the padded column
  // count from mlp_up, split into 64-wide inner blocks.
  const ipu_compiler::BlockedGemmConfig config{.rows = sizes_.probe_rows,
                                               .inner_dimension = sizes_.padded_intermediate,
                                               .columns = sizes_.hidden,
                                               .block_dimension = 64,
                                               .inner_block_dimension = 64,
                                               .row_block_dimension = kMapProbeRows,
                                               .tile_count = shape_.tile_count,
                                               .data_base = shape_.sram_start,
                                               .data_limit = shape_.sram_end,
                                               .data_type = ipu_compiler::GemmDataType::F16,
                                               .profile_metadata = true};
  // Recorded before the GEMM is appended and passed to push_gemm_weight as the first phase of this
  // step.
  const std::size_t first_phase = schedule_.phases.size();
  auto gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule_, gelu,
                                                                                       config, policy_);
  const auto weight = weights_.tensor_f32("vision_model.head.mlp.fc2.weight");
  const std::size_t intermediate = sizes_.intermediate;
  push_gemm_weight(schedule_, set_, "map.mlp_down.weight", sizes_.padded_intermediate, sizes_.hidden,
                   gemm.right_blocks, GemmDataTypeWord{}, first_phase,
                   [&](std::uint16_t k, std::uint16_t n) -> float {
                     return k < intermediate ? weight[n * intermediate + k] : 0.0f;
                   });
  // The right-hand blocks are made resident from allocation index 0 onward.
  lifetime::make_tensors_resident_since(schedule_, 0, gemm.right_blocks);
  end_unless_kept(gelu);

  // The bias is added in a separate step on the GEMM output blocks, with its blocks placed in the
  // resident regions.
  const auto bias_blocks =
      ipu_compiler::append_bias_f16_c16_in_arenas(schedule_, gemm.output_blocks, policy_.resident_regions);
  const auto bias = weights_.tensor_f32("vision_model.head.mlp.fc2.bias");
  push_c16_bias(schedule_, set_, "map.mlp_down.bias", bias_blocks, [&](std::uint16_t n) { return bias[n]; });
  return std::move(gemm.output_blocks);
}

SiglipMapHead MapHeadBuilder::build(std::span<const RowShardPlacement> input) {
  const std::uint16_t hidden = sizes_.hidden;
  const std::uint16_t probe_rows = sizes_.probe_rows;
  const Shards probe_shards = probe();
  const auto in_weight = weights_.tensor_f32("vision_model.head.attention.in_proj_weight");
  const auto in_bias = weights_.tensor_f32("vision_model.head.attention.in_proj_bias");
  // The query linear reads the first H rows (slice_first_row 0) of the fused in-projection;
  // keys_and_values reads the 2H rows after them.
  const Blocks query_blocks = linear("map.query", probe_shards, probe_rows, hidden, hidden, hidden, 0,
                                     in_weight, in_bias, kMapProbeRows);
  // The probe is ended right after its only consumer, and the query blocks likewise once they are
  // reblocked.
  end(probe_shards);
  const Shards query = reblock(query_blocks, kMapProbeRows);
  end(query_blocks);
  const auto [key, value] = keys_and_values(input, in_weight, in_bias);

  // attention runs inside the initializer, so the plan is stored in the returned head for callers
  // and diagnostics.
  SiglipMapHead head{.output = {}, .attention_plan = attention(query, key, value), .diagnostics = {}};
  // Gathers the per-head attention outputs back into row shards for the output projection.
  const Shards heads = ipu_compiler::attention::append_flash_attention_to_a16_row_shards_in_arenas(
      schedule_, head.attention_plan, policy_.transient_regions);

  const auto out_weight = weights_.tensor_f32("vision_model.head.attention.out_proj.weight");
  const auto out_bias = weights_.tensor_f32("vision_model.head.attention.out_proj.bias");
  const Blocks projected = linear("map.attention_output", heads, probe_rows, hidden, hidden, hidden, 0,
                                  out_weight, out_bias, kMapProbeRows);
  end_unless_kept(heads);
  // The projected attention output becomes the residual, which feeds the layer norm and is added
  // back after the MLP, so it stays live to the end.
  const Shards residual = reblock(projected, kMapProbeRows);
  end(projected);

  // Recorded before the layer norm is appended, so its parameters are resident from its first
  // allocation on.
  const std::size_t first_allocation = schedule_.allocations.size();
  const ipu_compiler::rowwise::AffineLayerNormConfig norm_config{.sram_base = shape_.sram_start,
                                                                 .sram_limit = shape_.sram_end,
                                                                 .epsilon = weights_.config().layer_norm_eps};
  auto norm =
      lifetime::append_affine_layer_norm_f16_with_memory_policy(schedule_, residual, norm_config, policy_);
  push_named_layer_norm_affine(schedule_, set_, "map.layernorm", hidden, norm.parameter_placements,
                               weights_.tensor_f32("vision_model.head.layernorm.weight"),
                               weights_.tensor_f32("vision_model.head.layernorm.bias"), first_allocation);

  const auto up_weight = weights_.tensor_f32("vision_model.head.mlp.fc1.weight");
  const auto up_bias = weights_.tensor_f32("vision_model.head.mlp.fc1.bias");
  // The output has padded_intermediate columns while intermediate is passed as slice_rows, so the
  // GELU and down projection see the padded width.
  const Blocks up = linear("map.mlp_up", norm.output_shards, probe_rows, sizes_.padded_intermediate, hidden,
                           sizes_.intermediate, 0, up_weight, up_bias, kMapProbeRows);
  end_unless_kept(norm.output_shards);
  Blocks gelu =
      lifetime::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule_, up, policy_.transient_regions);
  end(up);

  const Blocks down = mlp_down(gelu);
  // Reblocked to the same row sharding as residual, so the in-place add can pair the shards one to
  // one.
  Shards mlp = lifetime::append_c16_to_a16_row_shards_reblocked_like_in_arenas(schedule_, down, residual,
                                                                               policy_.transient_regions);
  end(down);
  // Combines the MLP output with the residual in place, and the result becomes the head output.
  head.output = lifetime::append_add_f16_row_shards_in_place(schedule_, mlp, residual);
  // Without diagnostics the residual is no longer needed and is ended. With diagnostics it is
  // returned as attention_output, along with heads, the layer norm output and the GELU output, all
  // kept alive above.
  if (!diagnostics_) {
    end(residual);
    return head;
  }
  head.diagnostics = SiglipMapDiagnostics{.attention_heads = heads,
                                          .attention_output = residual,
                                          .layer_norm_output = std::move(norm.output_shards),
                                          .gelu_output = std::move(gelu)};
  return head;
}

}  // namespace

SiglipMapHead append_siglip_map_head_batched_with_memory_policy(Schedule& schedule,
                                                                std::span<const RowShardPlacement> input,
                                                                const ipu_models::SiglipWeights& weights,
                                                                const SiglipMapHeadShape& shape,
                                                                const ipu_compiler::MemoryPolicy& policy,
                                                                bool diagnostics, HostTensorSet& set) {
  // Sizes are checked before the builder exists, so a bad shape fails before anything is appended
  // to the schedule.
  const MapSizes sizes = check_sizes(input, weights, shape);
  return MapHeadBuilder(schedule, weights, shape, policy, diagnostics, set, sizes).build(input);
}

}  // namespace ipu_runtime::siglip

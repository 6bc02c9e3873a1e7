// The encoder layer builder: the call itself (checks, span, result) and its
// attention half, from the first LayerNorm to the attention projection laid
// out like the residual. The MLP half is in encoder_layer_mlp.cpp.
#include "ipu_runtime/siglip/encoder_layer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "encoder_layer_steps.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/attention/attention_gather.hpp"
#include "ipu_compiler/attention/row_sharded_attention.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/a16_input_gemm.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"
#include "ipu_compiler/rowwise/row_shard_search.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/blocked_data/block_order.hpp"
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/siglip/gemm_block_choice.hpp"
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

namespace ipu_runtime::siglip {
namespace detail {

using ipu_compiler::BlockPlacement;
using ipu_compiler::CompileError;
using ipu_compiler::GemmDataType;
using ipu_compiler::rowwise::RowShardPlacement;
namespace rowwise = ipu_compiler::rowwise;
namespace log = ipu_common::log;
namespace tile_memory = ipu_exchange::tile_memory;

// Returns a fresh f32 copy per call, which is why callers can release it with an assignment from
// {} once it is packed.
std::vector<float> EncoderLayerContext::tensor(std::string_view suffix) const {
  return weights.tensor_f32(weights.layer_name(layer, suffix));
}

// Combines the per-GEMM shape and blocking with the shared row count, tile count, data window and
// profiling metadata; the precision word supplies both the data type and the input and weight
// scales.
ipu_compiler::BlockedGemmConfig encoder_gemm_config(const EncoderLayerContext& context, std::uint16_t inner,
                                                    std::uint16_t columns, std::uint16_t output_block,
                                                    std::uint16_t inner_block, std::uint16_t row_block,
                                                    GemmDataTypeWord data_type) {
  ipu_compiler::BlockedGemmConfig config;
  config.rows = context.rows;
  config.inner_dimension = inner;
  config.columns = columns;
  config.block_dimension = output_block;
  config.inner_block_dimension = inner_block;
  config.row_block_dimension = row_block;
  config.tile_count = context.tile_count;
  config.data_base = tile_memory::kDataWindowStart;
  config.data_limit = tile_memory::kDataWindowEnd;
  config.data_type = data_type.type;
  config.input_scale = data_type.input_scale;
  config.weight_scale = data_type.weight_scale;
  config.profile_metadata = context.profile_metadata;
  return config;
}

void append_encoder_bias(EncoderLayerContext& context, std::span<const BlockPlacement> blocks,
                         std::string_view suffix, std::uint16_t dim1, std::span<const float> bias) {
  // The allocation count is captured before the bias is appended so that
  // make_tensors_resident_since marks exactly the allocations created by this append as resident.
  const std::size_t first_allocation = context.allocation_count();
  const auto bias_blocks =
      ipu_compiler::append_bias_f16_c16_in_arenas(context.schedule, blocks, context.resident());
  const auto count = narrow<std::uint16_t>(bias_blocks.size());
  const std::string name = fmt::format("{}.{}", context.name, suffix);
  auto bytes = blocked_data::blocked_matrix_f16(
      bias_blocks, blocked_data::kBiasOrder,
      [&](std::uint16_t, std::uint16_t c) { return c < bias.size() ? bias[c] : 0.0f; });
  push_host_tensor(context.host.weights, context.host.weight_bytes,
                   blocked_data::block_binding_typed(name, count, dim1, bias_blocks, "f16", 2),
                   std::move(bytes));
  rowwise::make_tensors_resident_since(context.schedule, first_allocation, bias_blocks);
}

namespace {

rowwise::AffineLayerNormConfig layer_norm_config(const EncoderLayerContext& context) {
  return {tile_memory::kDataWindowStart, tile_memory::kDataWindowEnd,
          context.weights.config().layer_norm_eps};
}

void log_stage(std::string_view stage) {
  log::info(kSiglipTarget, "planning SigLIP encoder stage", {{"stage", stage}});
}

// row_block and output_block are the GEMM's row height and output column width. shard_row_cap
// bounds the later Q/K/V row-shard search.
struct QkvBlocking {
  std::uint16_t row_block = 0;
  std::uint16_t output_block = 0;
  std::uint16_t shard_row_cap = 0;
};

QkvBlocking choose_qkv_blocking(const EncoderLayerContext& context, GemmDataTypeWord data_type) {
  const auto& tuning = context.tuning;
  const std::uint16_t explicit_rows = tuning.qkv_explicit_row_block();
  const std::uint16_t inner_block = tuning.qkv_inner_block();
  const auto columns = static_cast<std::uint16_t>(3 * context.hidden);
  QkvBlocking blocking;
  blocking.row_block = explicit_rows != 0 ? explicit_rows : context.default_row_block_rows;
  // An automatic search runs only for non-F8F143 types with no explicit row block; otherwise the
  // explicit or default row block is kept.
  const bool search =
      data_type.type != GemmDataType::F8F143 && explicit_rows == 0 && tuning.automatic_gemm_row_blocks;
  std::uint16_t capacity = 0;
  if (data_type.type != GemmDataType::F8F143) {
    const auto& region = context.transient().front();
    // This is how many rows of hidden f16 values, at 2 bytes each, fit in the first transient
    // region. With hidden 768 and a 262144-byte region it is 170 rows. A hidden size of 0 is
    // tested first to avoid dividing by zero.
    const std::uint32_t q = context.hidden == 0 ? 0 : (region.end - region.start) / (2u * context.hidden);
    if (context.hidden == 0 || q > 0xFFFF) fail("preferred transient arena cannot hold one QKV row");
    capacity = static_cast<std::uint16_t>(q);
  }
  // The first search uses a 64-column output block. The output width is then chosen for that row
  // block, and the second search refines the row block for that width.
  if (search) {
    const auto found = ipu_compiler::choose_gemm_row_block_for_shape_max_rows(
        context.rows, context.hidden, inner_block, columns, 64, context.tile_count, data_type.type, capacity);
    if (!found) fail("QKV GEMM has no row blocking whose output fits the preferred transient arena");
    blocking.row_block = *found;
  }
  blocking.output_block =
      choose_gemm_output_block_columns(context.rows, blocking.row_block, inner_block, columns,
                                       context.tile_count, data_type, tuning.qkv_output_preference());
  if (search) {
    const auto found = ipu_compiler::choose_gemm_row_block_for_shape_max_rows(
        context.rows, context.hidden, inner_block, columns, blocking.output_block, context.tile_count,
        data_type.type, capacity);
    if (!found) fail("QKV GEMM has no row blocking for its selected output blocks");
    blocking.row_block = *found;
  }
  // With an explicit row block the shard cap falls back to the default row count rather than to
  // the explicit value.
  blocking.shard_row_cap = explicit_rows != 0 ? context.default_row_block_rows : blocking.row_block;
  log::info(kSiglipTarget, "selected SigLIP GEMM blocking",
            {{"operation", "qkv"},
             {"row_block_rows", blocking.row_block},
             {"output_block_columns", blocking.output_block}});
  return blocking;
}

// QKV GEMM, bias, row shards and the split into Q, K and V (steps 4 to 10).
void append_norm1_qkv(EncoderLayerContext& context, AttentionHalf& half) {
  auto& schedule = context.schedule;
  // The count is taken before the LayerNorm is appended so that push_layer_norm_affine can find
  // the parameter allocations it created.
  const std::size_t ln_allocation = context.allocation_count();
  auto ln = rowwise::append_affine_layer_norm_f16_with_memory_policy(
      schedule, context.input, layer_norm_config(context), context.policy);
  push_layer_norm_affine(schedule, context.host, context.weights, context.layer, "layer_norm1",
                         context.hidden, ln.parameter_placements, ln_allocation);
  half.layer_norm1 = std::move(ln.output_shards);

  std::array<std::vector<float>, 3> projection;
  constexpr std::array<std::string_view, 3> kNames{"q_proj", "k_proj", "v_proj"};
  for (std::size_t i = 0; i < 3; ++i)
    projection[i] = context.tensor(fmt::format("self_attn.{}.weight", kNames[i]));
  const std::array<std::span<const float>, 3> slices{projection[0], projection[1], projection[2]};
  // One data type is chosen over all three projection matrices together, since they become a
  // single GEMM.
  const auto data_type =
      context.precision.qkv.gemm_data_type(std::span<const std::span<const float>>(slices));
  const auto blocking = choose_qkv_blocking(context, data_type);

  const std::uint16_t hidden = context.hidden;
  const auto columns = static_cast<std::uint16_t>(3 * hidden);
  // The phase count before the append is the GEMM's first phase, which push_gemm_weight receives.
  const std::size_t qkv_phase = context.phase_count();
  const std::size_t gemm_allocation = context.allocation_count();
  const auto gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, half.layer_norm1,
      encoder_gemm_config(context, hidden, columns, blocking.output_block, context.tuning.qkv_inner_block(),
                          blocking.row_block, data_type),
      context.policy);
  push_gemm_weight(schedule, context.host, fmt::format("{}.qkv.weight", context.name), hidden, columns,
                   gemm.right_blocks, data_type, qkv_phase, [&](std::uint16_t r, std::uint16_t c) {
                     // Column c selects projection c / hidden at output feature c % hidden, and
                     // row r is the input feature. With hidden 768, c = 800 reads k_proj row 32,
                     // element 32 * 768 + r. The right matrix is therefore the transposed
                     // concatenation of Q, K and V.
                     return projection[c / hidden][static_cast<std::size_t>(c % hidden) * hidden + r];
                   });
  rowwise::make_tensors_resident_since(schedule, gemm_allocation, gemm.right_blocks);
  // With diagnostics the LayerNorm output stays live so that it can be read back in
  // SiglipEncoderDiagnostics.
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, half.layer_norm1);
  for (auto& p : projection) p = {};

  // The biases are concatenated in the same Q, K, V order as the GEMM columns.
  std::vector<float> bias;
  for (const auto name : kNames) {
    const auto part = context.tensor(fmt::format("self_attn.{}.bias", name));
    bias.insert(bias.end(), part.begin(), part.end());
  }
  append_encoder_bias(context, gemm.output_blocks, "qkv.bias", blocking.output_block, bias);

  // The row count must fit three copies, one each for Q, K and V, in the transient arenas and is
  // capped by shard_row_cap.
  const auto shard_rows = rowwise::choose_row_shard_rows_for_copies_in_arenas(
      schedule, context.rows, hidden, blocking.shard_row_cap, 3, context.transient());
  if (!shard_rows) throw CompileError::memory("QKV has no feasible shared A16 row-shard placement");
  log::info(kSiglipTarget, "selected shared QKV row-shard placement",
            {{"source_row_block_rows", blocking.row_block}, {"destination_row_block_rows", *shard_rows}});

  std::array<std::vector<RowShardPlacement>*, 3> targets{&half.query, &half.key, &half.value};
  for (std::uint16_t i = 0; i < 3; ++i) {
    const auto first = static_cast<std::uint16_t>(i * hidden);
    std::vector<BlockPlacement> part;
    // Blocks whose start falls in this projection's column range are rebased to start at column 0.
    // With hidden 768 and 64-column blocks, the block at column 832 becomes K's column 64, block
    // column 13 - 12 = 1.
    for (const auto& block : gemm.output_blocks) {
      if (block.column_start < first || block.column_start >= static_cast<std::uint16_t>(first + hidden))
        continue;
      auto moved = block;
      moved.column_start = static_cast<std::uint16_t>(block.column_start - first);
      moved.block_column = static_cast<std::uint16_t>(block.block_column - first / block.columns);
      part.push_back(moved);
    }
    *targets[i] = rowwise::append_c16_to_a16_row_shards_reblocked_in_arenas(schedule, part, hidden,
                                                                            *shard_rows, context.transient());
  }
  // The GEMM output is released only after all three parts have been reblocked from it.
  rowwise::end_tensor_lifetimes(schedule, gemm.output_blocks);
}

// Flash attention and the head gather (steps 11 to 13).
void append_attention(EncoderLayerContext& context, AttentionHalf& half) {
  auto& schedule = context.schedule;
  log_stage("attention");
  const auto heads = narrow<std::uint16_t>(context.weights.config().num_attention_heads);
  // p1 marks the end of the norm1_qkv profile stage and the first phase that
  // specialize_attention_phases rewrites.
  half.p1 = context.phase_count();
  ipu_compiler::attention::FlashAttentionConfig config;
  config.data_base = tile_memory::kDataWindowStart;
  config.data_limit = tile_memory::kDataWindowEnd;
  config.batch = context.batch_size;
  config.query_rows = 0;
  config.sequence_length = context.sequence_length;
  config.hidden_size = context.hidden;
  config.heads = heads;
  config.query_block_rows = context.tuning.attention_query_block_rows;
  config.key_block_rows = context.tuning.attention_key_block_rows;
  config.tile_count = context.tile_count;
  // Read back with diagnostics, Q, K and V must outlive the attention: the
  // appender then leaves them live and places nothing over them.
  ipu_compiler::attention::RowShardedAttentionOptions options;
  options.keep_sources = context.diagnostics;
  half.plan = ipu_compiler::attention::append_flash_attention_from_a16_qkv_in_arenas(
      schedule, half.query, half.key, half.value, config, context.transient(), options);
  log_attention_blocking("encoder", half.plan);
  specialize_attention_phases(schedule.phases, half.p1, half.plan);
  // This mirrors keep_sources: Q, K and V are ended only when the appender was told not to keep
  // them.
  if (!context.diagnostics) {
    rowwise::end_tensor_lifetimes(schedule, std::array{std::span<const RowShardPlacement>(half.query),
                                                       std::span<const RowShardPlacement>(half.key),
                                                       std::span<const RowShardPlacement>(half.value)});
  }
  // The attention result is gathered back into A16 row shards, which are the input for the output
  // projection GEMM.
  half.attention_hidden = ipu_compiler::attention::append_flash_attention_to_a16_row_shards_in_arenas(
      schedule, half.plan, context.transient());
  log_stage("attention_output");
}

// The residual layout of the input (step 16): the input itself when it
// already has it, else a reblocked copy.
void append_residual_layout(EncoderLayerContext& context, AttentionHalf& half) {
  auto& schedule = context.schedule;
  // An empty input leaves the shard height at 1.
  std::uint16_t largest = 1;
  if (!context.input.empty()) {
    largest = std::ranges::max(context.input, {}, &RowShardPlacement::rows).rows;
  }
  const auto layout = rowwise::choose_colocated_row_shard_layout_for_copies_in_arenas(
      schedule, context.rows, context.hidden, largest, 3, context.transient());
  if (!layout) throw CompileError::memory("attention residual has no feasible row-shard placement");
  // The input is reused only when the shard height matches and the tiles are the same, in the same
  // order, with the same count. No phases are appended in that case.
  const bool same = layout->rows_per_shard == largest && layout->tiles.size() == context.input.size() &&
                    std::ranges::equal(layout->tiles, context.input, {}, {}, &RowShardPlacement::tile);
  if (same) {
    half.residual.assign(context.input.begin(), context.input.end());
  } else {
    half.residual = rowwise::append_a16_to_a16_row_shards_reblocked_on_tiles_in_arenas(
        schedule, context.input, layout->rows_per_shard, layout->tiles, context.transient());
    // The original input is ended only after it has been copied, and is kept under diagnostics
    // because the result reports request.input.
    if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, context.input);
  }
  log::info(kSiglipTarget, "selected attention residual row-shard placement",
            {{"source_row_block_rows", largest}, {"destination_row_block_rows", layout->rows_per_shard}});
}

// Output projection, bias, residual layout and the projection as rows
// (steps 14 to 17).
void append_attention_output(EncoderLayerContext& context, AttentionHalf& half) {
  auto& schedule = context.schedule;
  const std::uint16_t hidden = context.hidden;
  const auto weight = context.tensor("self_attn.out_proj.weight");
  const auto data_type = context.precision.attention_output.gemm_data_type(std::span<const float>(weight));
  // The tuning decides the row block and receives the context default as its fallback.
  const auto row_block = context.tuning.attention_output_row_block(context.default_row_block_rows);
  const auto inner_block = context.tuning.attention_output_inner_block();
  const auto output_block =
      choose_gemm_output_block_columns(context.rows, row_block, inner_block, hidden, context.tile_count,
                                       data_type, context.tuning.attention_output_preference());
  half.p2 = context.phase_count();
  const std::size_t gemm_allocation = context.allocation_count();
  const auto gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, half.attention_hidden,
      encoder_gemm_config(context, hidden, hidden, output_block, inner_block, row_block, data_type),
      context.policy);
  push_gemm_weight(schedule, context.host, fmt::format("{}.attention_output.weight", context.name), hidden,
                   hidden, gemm.right_blocks, data_type, half.p2, [&](std::uint16_t r, std::uint16_t c) {
                     // The out_proj weight is stored as [output][input], so right-matrix element
                     // (r, c) is weight row c, column r.
                     return weight[static_cast<std::size_t>(c) * hidden + r];
                   });
  rowwise::make_tensors_resident_since(schedule, gemm_allocation, gemm.right_blocks);
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, half.attention_hidden);
  append_encoder_bias(context, gemm.output_blocks, "attention_output.bias", 64,
                      context.tensor("self_attn.out_proj.bias"));

  // The residual layout is chosen first so that the projection can be reblocked to match it,
  // giving both operands of the fused add and LayerNorm in the MLP half the same shards and tiles.
  append_residual_layout(context, half);
  half.residual_stream = rowwise::append_c16_to_a16_row_shards_reblocked_like_in_arenas(
      schedule, gemm.output_blocks, half.residual, context.transient());
  // The C16 projection blocks are no longer needed once they have been copied into row shards.
  rowwise::end_tensor_lifetimes(schedule, gemm.output_blocks);
}

}  // namespace

// The three steps must run in this order, because each one consumes shards produced by the one
// before it. p0, p1 and p2 record where each step begins.
AttentionHalf append_attention_half(EncoderLayerContext& context) {
  AttentionHalf half;
  half.p0 = context.phase_count();
  log_stage("norm1_qkv");
  append_norm1_qkv(context, half);
  append_attention(context, half);
  append_attention_output(context, half);
  return half;
}

}  // namespace detail

SiglipEncoderLayer append_siglip_encoder_layer_batched_with_precision(
    ipu_compiler::Schedule& schedule, const SiglipEncoderLayerRequest& request, HostTensorSet& host) {
  // The policy is validated before anything is appended, so an invalid policy leaves the schedule
  // unchanged.
  request.policy.validate();
  const ipu_common::log::Span span("siglip_encoder_layer", {{"layer", request.layer}});
  detail::EncoderLayerContext context{schedule,
                                      request.input,
                                      request.weights,
                                      request.layer,
                                      request.batch_size,
                                      request.rows,
                                      request.hidden,
                                      request.default_row_block_rows,
                                      request.tile_count,
                                      request.policy,
                                      request.precision,
                                      request.tuning,
                                      request.profile_metadata,
                                      request.diagnostics,
                                      host,
                                      encoder_layer_name(request.layer)};
  // The product is taken in 32 bits so that it cannot wrap in 16 bits. Batch 4 with sequence
  // length 729 requires rows = 2916, and a batch size of 0 is rejected outright.
  context.sequence_length = narrow<std::uint16_t>(request.weights.sequence_length());
  if (request.batch_size == 0 || static_cast<std::uint32_t>(request.batch_size) * context.sequence_length !=
                                     static_cast<std::uint32_t>(request.rows)) {
    fail("SigLIP encoder rows must equal batch size times sequence length");
  }
  // The MLP half reads the attention half's residual and residual_stream, so it must come second.
  auto attention = detail::append_attention_half(context);
  auto mlp = detail::append_mlp_half(context, attention);

  SiglipEncoderLayer result;
  result.output = std::move(mlp.output);
  result.layer_norm2 = std::move(mlp.layer_norm2);
  result.mlp_gelu = std::move(mlp.mlp_gelu);
  const std::string& name = context.name;
  // The stages chain end to start across the two halves, so attention_output ends where
  // norm2_mlp_up begins, at mlp.p3.
  result.profile_stages = {
      {name + ".norm1_qkv", attention.p0, attention.p1},
      {name + ".attention", attention.p1, attention.p2},
      {name + ".attention_output", attention.p2, mlp.p3},
      {name + ".norm2_mlp_up", mlp.p3, mlp.p4},
      {name + ".mlp_down", mlp.p4, mlp.p5},
  };
  // These shard lists are only meaningful here because, under diagnostics, their lifetimes were
  // never ended.
  if (request.diagnostics) {
    result.diagnostics = SiglipEncoderDiagnostics{{request.input.begin(), request.input.end()},
                                                  std::move(attention.layer_norm1),
                                                  std::move(attention.query),
                                                  std::move(attention.key),
                                                  std::move(attention.value),
                                                  std::move(attention.attention_hidden),
                                                  std::move(attention.residual_stream)};
  }
  result.attention = std::move(attention.plan);
  return result;
}

}  // namespace ipu_runtime::siglip

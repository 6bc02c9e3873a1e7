// The MLP half of the encoder layer builder: the attention residual fused
// with the second LayerNorm, the MLP (up projection, bias, GeLU, down
// projection, bias) with its row blocking, and the final residual add, which
// is the last thing appended.
#include <fmt/format.h>

#include "encoder_layer_steps.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/gemm/a16_input_gemm.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/blocked_gelu.hpp"
#include "ipu_compiler/rowwise/residual_add.hpp"
#include "ipu_compiler/rowwise/row_reblocking.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/gemm_block_choice.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"
#include "ipu_runtime/siglip/layer_norm_parameters.hpp"

namespace ipu_runtime::siglip::detail {
namespace {

using ipu_compiler::BlockPlacement;
using ipu_compiler::GemmDataType;
namespace rowwise = ipu_compiler::rowwise;
namespace log = ipu_common::log;
namespace tile_memory = ipu_exchange::tile_memory;

// down_row_block stays empty unless the joint up and down search decides it.
struct MlpBlocking {
  std::uint16_t up_row_block = 0;
  std::uint16_t up_output_block = 0;
  std::optional<std::uint16_t> down_row_block;  // decided by the shared check
};

// Steps 21 and 22: the up row block and output width, and the shared check.
MlpBlocking choose_mlp_up_blocking(const EncoderLayerContext& context, std::uint16_t intermediate,
                                   GemmDataTypeWord up, GemmDataTypeWord down) {
  // The up row block comes from the explicit tuning value if there is one, else from an automatic
  // search for non-F8F143 types, else from the context default.
  const auto& tuning = context.tuning;
  const bool automatic = tuning.automatic_gemm_row_blocks;
  const bool native_up = up.type == GemmDataType::F8F143;
  const std::uint16_t inner_block = tuning.mlp_up_inner_block();
  MlpBlocking blocking;
  if (tuning.mlp_up_explicit_row_block() != 0) {
    blocking.up_row_block = tuning.mlp_up_explicit_row_block();
  } else if (automatic && !native_up) {
    const auto found = ipu_compiler::choose_gemm_row_block_for(context.rows, inner_block, intermediate, 64,
                                                               context.tile_count, up.type);
    if (!found) fail("MLP-up GEMM shape has no feasible row blocking");
    blocking.up_row_block = *found;
  } else {
    blocking.up_row_block = context.default_row_block_rows;
  }
  blocking.up_output_block =
      choose_gemm_output_block_columns(context.rows, blocking.up_row_block, inner_block, intermediate,
                                       context.tile_count, up, tuning.mlp_up_output_preference());
  // The joint path runs only when neither GEMM has an explicit row block, automatic blocking is
  // on, and the up type is not F8F143.
  if (tuning.mlp_up_explicit_row_block() == 0 && automatic && tuning.mlp_down_explicit_row_block() == 0 &&
      !native_up) {
    const auto r_up =
        ipu_compiler::choose_gemm_row_block_for_shape(context.rows, context.hidden, inner_block, intermediate,
                                                      blocking.up_output_block, context.tile_count, up.type);
    if (!r_up) fail("MLP-up GEMM has no row blocking for its selected output blocks");
    // The down search uses the up output width as its inner block because the down GEMM reads the
    // up output after GeLU.
    const auto r_down =
        ipu_compiler::choose_gemm_row_block_for_shape(context.rows, intermediate, blocking.up_output_block,
                                                      context.hidden, 64, context.tile_count, down.type);
    if (!r_down) fail("MLP-down GEMM shape has no feasible row blocking");
    blocking.up_row_block = *r_up;
    blocking.down_row_block = *r_down;
    const auto bound = a16_reblock_staging_upper_bound(context.rows, *r_up, *r_down, blocking.up_output_block,
                                                       intermediate, context.tile_count);
    // If reblocking between the two row heights would need more staging than the exchange window
    // holds, one row block shared by both GEMMs replaces them.
    if (bound > tile_memory::kExchangeWindowBytes) {
      const auto shared = choose_shared_gemm_row_block(
          context.rows, context.tile_count, context.hidden, inner_block, intermediate,
          blocking.up_output_block, up, intermediate, blocking.up_output_block, context.hidden, down);
      if (!shared) fail("MLP GEMMs have no feasible shared row blocking");
      blocking.up_row_block = *shared;
      blocking.down_row_block = *shared;
    }
  }
  log::info(kSiglipTarget, "selected SigLIP GEMM blocking",
            {{"operation", "mlp_up"},
             {"row_block_rows", blocking.up_row_block},
             {"output_block_columns", blocking.up_output_block}});
  return blocking;
}

// Step 26.
std::uint16_t choose_mlp_down_row_block(const EncoderLayerContext& context, const MlpBlocking& blocking,
                                        std::uint16_t intermediate, std::uint16_t gelu_columns,
                                        GemmDataTypeWord down) {
  // The down row block comes from the joint decision if there is one, else the explicit tuning
  // value, else an automatic search over the GeLU block width, else the context default.
  std::uint16_t row_block = context.default_row_block_rows;
  if (blocking.down_row_block) {
    row_block = *blocking.down_row_block;
  } else if (context.tuning.mlp_down_explicit_row_block() != 0) {
    row_block = context.tuning.mlp_down_explicit_row_block();
  } else if (context.tuning.automatic_gemm_row_blocks) {
    const auto found = ipu_compiler::choose_gemm_row_block_for_shape(
        context.rows, intermediate, gelu_columns, context.hidden, 64, context.tile_count, down.type);
    if (!found) fail("MLP-down GEMM shape has no feasible row blocking");
    row_block = *found;
  }
  log::info(
      kSiglipTarget, "selected SigLIP GEMM blocking",
      {{"operation", "mlp_down"}, {"row_block_rows", row_block}, {"inner_block_columns", gelu_columns}});
  return row_block;
}

}  // namespace

MlpHalf append_mlp_half(EncoderLayerContext& context, AttentionHalf& attention) {
  auto& schedule = context.schedule;
  const std::uint16_t hidden = context.hidden;
  MlpHalf half;

  log::info(kSiglipTarget, "planning SigLIP encoder stage", {{"stage", "norm2_mlp"}});
  // p3 ends the attention_output profile stage, so the fused add and LayerNorm counts toward
  // norm2_mlp_up.
  half.p3 = context.phase_count();
  const std::size_t ln_allocation = context.allocation_count();
  // This adds the attention projection to the residual and normalises the sum, which replaces a
  // separate residual add.
  auto ln = rowwise::append_add_affine_layer_norm_f16_with_memory_policy(
      schedule, attention.residual_stream, attention.residual,
      {tile_memory::kDataWindowStart, tile_memory::kDataWindowEnd, context.weights.config().layer_norm_eps},
      context.policy);
  // Only residual is released here; residual_stream must stay live for the final add at the end of
  // the layer.
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, attention.residual);
  push_layer_norm_affine(schedule, context.host, context.weights, context.layer, "layer_norm2", hidden,
                         ln.parameter_placements, ln_allocation);
  half.layer_norm2 = std::move(ln.output_shards);

  const std::size_t real_intermediate = context.weights.config().intermediate_size;
  // The GEMMs use a padded intermediate width, while real_intermediate is used for the weight
  // reads below.
  const std::uint16_t intermediate = padded_intermediate_size(real_intermediate);
  auto up_weight = context.tensor("mlp.fc1.weight");
  const auto up = context.precision.mlp_up.gemm_data_type(std::span<const float>(up_weight));
  auto down_weight = context.tensor("mlp.fc2.weight");
  // Both weights are loaded before blocking because the joint row-block choice needs both data
  // types.
  const auto down = context.precision.mlp_down.gemm_data_type(std::span<const float>(down_weight));
  const auto blocking = choose_mlp_up_blocking(context, intermediate, up, down);

  const std::size_t up_phase = context.phase_count();
  const std::size_t up_allocation = context.allocation_count();
  const auto up_gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, half.layer_norm2,
      encoder_gemm_config(context, hidden, intermediate, blocking.up_output_block,
                          context.tuning.mlp_up_inner_block(), blocking.up_row_block, up),
      context.policy);
  push_gemm_weight(schedule, context.host, fmt::format("{}.mlp_up.weight", context.name), hidden,
                   intermediate, up_gemm.right_blocks, up, up_phase, [&](std::uint16_t r, std::uint16_t c) {
                     // Padded columns get zero weights, so their outputs after GeLU feed only zero
                     // rows of the down weight.
                     return c < real_intermediate ? up_weight[static_cast<std::size_t>(c) * hidden + r]
                                                  : 0.0f;
                   });
  rowwise::make_tensors_resident_since(schedule, up_allocation, up_gemm.right_blocks);
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, half.layer_norm2);
  up_weight = {};
  append_encoder_bias(context, up_gemm.output_blocks, "mlp_up.bias", blocking.up_output_block,
                      context.tensor("mlp.fc1.bias"));

  half.mlp_gelu = rowwise::append_c16_to_a16_blocks_gelu_f16_in_arenas(schedule, up_gemm.output_blocks,
                                                                       context.transient());
  // A single uniform width is needed because gelu_columns becomes the inner block of the down
  // GEMM.
  if (half.mlp_gelu.empty()) fail("MLP GeLU produced no input blocks");
  const std::uint16_t gelu_columns = half.mlp_gelu.front().columns;
  for (const auto& block : half.mlp_gelu) {
    if (block.columns != gelu_columns) fail("MLP GeLU blocks have inconsistent column widths");
  }
  const auto down_row_block = choose_mlp_down_row_block(context, blocking, intermediate, gelu_columns, down);

  // The up GEMM's C16 outputs are ended only after GeLU has read them.
  rowwise::end_tensor_lifetimes(schedule, up_gemm.output_blocks);
  half.p4 = context.phase_count();
  const auto down_output_block =
      choose_gemm_output_block_columns(context.rows, down_row_block, gelu_columns, hidden, context.tile_count,
                                       down, context.tuning.mlp_down_output_preference());
  const std::size_t down_allocation = context.allocation_count();
  const auto down_gemm = ipu_compiler::append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, half.mlp_gelu,
      encoder_gemm_config(context, intermediate, hidden, down_output_block, gelu_columns, down_row_block,
                          down),
      context.policy);
  push_gemm_weight(schedule, context.host, fmt::format("{}.mlp_down.weight", context.name), intermediate,
                   hidden, down_gemm.right_blocks, down, half.p4, [&](std::uint16_t r, std::uint16_t c) {
                     // fc2 is stored as [hidden][real_intermediate], so the stride is the real
                     // size. Rows at or past it, such as r = 4304 when the real size is 4304, read
                     // as 0.
                     return r < real_intermediate
                                ? down_weight[static_cast<std::size_t>(c) * real_intermediate + r]
                                : 0.0f;
                   });
  rowwise::make_tensors_resident_since(schedule, down_allocation, down_gemm.right_blocks);
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, half.mlp_gelu);
  down_weight = {};
  append_encoder_bias(context, down_gemm.output_blocks, "mlp_down.bias", 64, context.tensor("mlp.fc2.bias"));

  // The down output is reblocked like residual_stream so that the in-place add lines up shard for
  // shard.
  auto output = rowwise::append_c16_to_a16_row_shards_reblocked_like_in_arenas(
      schedule, down_gemm.output_blocks, attention.residual_stream, context.transient());
  rowwise::end_tensor_lifetimes(schedule, down_gemm.output_blocks);
  half.output = rowwise::append_add_f16_row_shards_in_place(schedule, output, attention.residual_stream);
  // Under diagnostics residual_stream is kept live because the result moves it into
  // SiglipEncoderDiagnostics.
  if (!context.diagnostics) rowwise::end_tensor_lifetimes(schedule, attention.residual_stream);
  log::info(kSiglipTarget, "planned SigLIP encoder layer", {{"stage", "complete"}});
  // p5 closes the mlp_down profile stage and includes the final residual add.
  half.p5 = context.phase_count();
  return half;
}

}  // namespace ipu_runtime::siglip::detail

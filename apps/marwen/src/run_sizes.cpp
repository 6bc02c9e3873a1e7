// Run sizes, GEMM row blocks and the layer selection.
#include "marwen/run_sizes.hpp"

#include "ipu_common/checked.hpp"
#include "ipu_common/numbers.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_exchange/topology.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {

namespace {

std::uint64_t checked_or_stop(std::optional<std::uint64_t> value, std::string_view quantity) {
  // Turns an overflowed (empty) value into a check failure that names the quantity.
  if (!value) fail_check("{}", ipu_common::overflow_message(quantity));
  return *value;
}

std::uint64_t sequence_length(const ModelDimensions& model) {
  if (model.patch_size == 0) fail_check("SigLIP patch size must not be 0");
  // Integer division floors the grid: image 384 with patch 14 gives 27, so the sequence is 729.
  const std::uint64_t grid = model.image_size / model.patch_size;
  return checked_or_stop(ipu_common::checked_mul(grid, grid), "SigLIP sequence length");
}

std::uint64_t patch_inner_dimension(const ModelDimensions& model) {
  auto square = ipu_common::checked_mul(model.patch_size, model.patch_size);
  auto product = square ? ipu_common::checked_mul(model.num_channels, *square) : std::nullopt;
  auto padded = product ? ipu_common::checked_add<std::uint64_t>(*product, 63) : std::nullopt;
  // channels * patch^2 is rounded up to a multiple of 64: 3 * 14 * 14 = 588 becomes 640. An
  // overflow at any step stops the run.
  return checked_or_stop(padded, "SigLIP patch inner dimension") / 64 * 64;
}

}  // namespace

RunSizes read_run_sizes(const Environment& env, const ModelDimensions& model, Road road) {
  RunSizes sizes;
  sizes.sequence_length = to_u16(sequence_length(model), "SigLIP sequence length");
  const std::uint32_t batch = env_u32(env, vars::kBatchSize, 1);
  // The batch must fit in u16 before it is narrowed.
  if (batch > 0xffff) fail_config("SigLIP batch size exceeds u16");
  sizes.batch_size = static_cast<std::uint16_t>(batch);
  // The flattened row count must also fit in u16: with sequence 729, batch 89 gives 64881 and
  // passes, while batch 90 gives 65610 and fails.
  auto rows = ipu_common::checked_mul<std::uint16_t>(sizes.batch_size, sizes.sequence_length);
  if (!rows) fail_config("SigLIP flattened row count exceeds u16");
  sizes.rows = *rows;
  // Only the full road needs the patch inner dimension; other roads leave the field unset here.
  if (road == Road::Full)
    sizes.patch_inner_dimension = to_u16(patch_inner_dimension(model), "SigLIP patch inner dimension");
  sizes.hidden_size = to_u16(model.hidden_size, "SigLIP hidden size");
  return sizes;
}

std::uint16_t default_row_block(const RunSizes& sizes) {
  auto row_block = ipu_compiler::choose_gemm_row_block_for_shape(
      sizes.rows, sizes.patch_inner_dimension, 64, sizes.hidden_size, 64, ipu_exchange::kC600TileCount,
      ipu_compiler::GemmDataType::F16);
  // No fitting row block is an error rather than a fallback.
  if (!row_block) {
    fail_check("no GEMM row block fits the patch embedding (rows {}, inner dimension {}, columns {})",
               sizes.rows, sizes.patch_inner_dimension, sizes.hidden_size);
  }
  return *row_block;
}

std::optional<std::uint16_t> explicit_row_block(const Environment& env) {
  auto text = env.text(vars::kRowBlockRows);
  // Unset gives nullopt, so the caller can use default_row_block.
  if (!text) return std::nullopt;
  auto parsed = ipu_common::parse_u16(*text);
  if (!parsed.value) fail_unparsed(vars::kRowBlockRows, *text, parsed.error);
  return parsed.value;
}

LayerSelection read_layer_selection(const Environment& env, std::uint64_t num_hidden_layers) {
  LayerSelection selection;
  if (auto text = env.text(vars::kLayerCount)) {
    auto parsed = ipu_common::parse_u64(*text);
    if (!parsed.value) fail_unparsed(vars::kLayerCount, *text, parsed.error);
    // An explicit count replaces the default; either value goes through the range check below.
    selection.layer_count = *parsed.value;
  }
  if (selection.layer_count < 1 || selection.layer_count > num_hidden_layers) {
    fail_config(
        "assertion failed: 1 <= layer_count <= num_hidden_layers (IPU_SIGLIP_LAYER_COUNT {}, {} layers)",
        selection.layer_count, num_hidden_layers);
  }
  selection.full_model = env.is_set(vars::kFullModel);
  selection.post_norm_only = env.is_set(vars::kPostNormOnly);
  // A full-model run must compile every encoder layer.
  if (selection.full_model && selection.layer_count != num_hidden_layers) {
    fail_config("full-model execution requires every encoder layer");
  }
  return selection;
}

}  // namespace marwen

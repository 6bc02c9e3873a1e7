// Expected shapes of the reference stages and their check.
#include "marwen/reference_shapes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <string>

#include "marwen/run_error.hpp"

namespace marwen {
namespace {

// "encoder_layer_" followed by two or more digits and nothing else.
bool is_layer_output(std::string_view name) {
  constexpr std::string_view kPrefix = "encoder_layer_";
  if (!name.starts_with(kPrefix)) return false;
  const auto digits = name.substr(kPrefix.size());
  // At least two digits are needed, so "encoder_layer_07" matches while "encoder_layer_7" does
  // not, and "encoder_layer_00_norm1" does not either, because '_' is not a digit.
  if (digits.size() < 2) return false;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::size_t>> expected_reference_shape(
    std::string_view name, const ipu_models::SiglipVisionConfig& config) {
  const std::size_t sequence = config.sequence_length();
  const std::size_t hidden = config.hidden_size;
  using Shape = std::vector<std::size_t>;
  if (name == "pixel_values") return Shape{1, config.num_channels, config.image_size, config.image_size};
  if (name == "pooler_output") return Shape{1, hidden};
  if (name == "encoder_layer_00_mlp_gelu") return Shape{1, sequence, config.intermediate_size};
  if (name == "encoder_layer_00_attention_heads") {
    const std::size_t heads = config.num_attention_heads;
    // The last dimension is the head width, hidden / heads, so hidden 1152 with 16 heads gives 72.
    // A zero head count yields 0 here instead of dividing by zero.
    return Shape{1, heads, sequence, heads == 0 ? 0 : hidden / heads};
  }
  for (const std::string_view stage :
       {"patch_and_position", "post_layernorm", "encoder_layer_00_norm1", "encoder_layer_00_query",
        "encoder_layer_00_key", "encoder_layer_00_value", "encoder_layer_00_attention_residual",
        "encoder_layer_00_norm2"}) {
    if (name == stage) return Shape{1, sequence, hidden};
  }
  // Any layer index, such as "encoder_layer_12", gets the same [1, sequence, hidden] shape as the
  // named stages.
  if (is_layer_output(name)) return Shape{1, sequence, hidden};
  // An unknown name gives no expected shape, and check_reference_shapes skips it.
  return std::nullopt;
}

void check_reference_shapes(const ipu_models::TensorArchive& reference,
                            const ipu_models::SiglipVisionConfig& config) {
  for (const std::string& name : reference.tensor_names()) {
    const auto expected = expected_reference_shape(name, config);
    // Tensors without an expected shape are not checked, so extra tensors in the archive pass.
    if (!expected) continue;
    const auto shape = reference.tensor_shape(name);
    // Vector equality compares the rank as well as every dimension, so a missing leading batch
    // dimension fails too.
    if (shape != *expected) {
      fail_check("reference stage {} has shape [{}], expected [{}]", name, fmt::join(shape, ", "),
                 fmt::join(*expected, ", "));
    }
  }
}

}  // namespace marwen

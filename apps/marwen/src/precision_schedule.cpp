// Weight storage, per-projection precision schedules and effective precisions.
#include "marwen/precision_schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "comma_list.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/numbers.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {

// Every value other than F16 is named F143.
std::string_view weight_storage_name(WeightStorage storage) noexcept {
  return storage == WeightStorage::F16 ? "F16" : "F143";
}

WeightStorage read_weight_storage(const Environment& env) {
  auto text = env.text(vars::kWeightStorage);
  // An unset variable or exactly "f143" gives F143. Matching is exact, so an upper-case "F16"
  // fails below.
  if (!text || *text == "f143") return WeightStorage::F143;
  if (*text == "f16") return WeightStorage::F16;
  fail_config("unsupported SigLIP weight storage {} in {}; expected f16 or f143", *text,
              vars::kWeightStorage);
}

// F143 storage defaults to the expanded kind rather than native, so the default schedule needs no
// activation scale.
SiglipLinearPrecision::Kind default_precision_kind(WeightStorage storage) noexcept {
  using Kind = SiglipLinearPrecision::Kind;
  return storage == WeightStorage::F16 ? Kind::F16 : Kind::F143Expanded;
}

namespace {

// One value for every layer, or exactly one per layer.
template <typename T>
std::vector<T> per_layer(const std::vector<T>& values, std::size_t layer_count, const std::string& name) {
  // A single value is copied to every layer, so with a layer_count of 3, {x} becomes {x, x, x}.
  // Any other count must equal layer_count exactly; two values for three layers fail.
  if (values.size() == 1) return std::vector<T>(layer_count, values.front());
  if (values.size() != layer_count) {
    fail_config("{} must contain one value or exactly {} layer values", name, layer_count);
  }
  return values;
}

// The activation scale of each layer, for schedules with a native FP8 layer.
std::vector<std::int8_t> activation_scales(const Environment& env, std::string_view prefix,
                                           std::size_t layer_count) {
  const auto list_name = fmt::format("{}_ACTIVATION_SCALES", prefix);
  const auto single_name = fmt::format("{}_ACTIVATION_SCALE", prefix);
  // The list form wins over the single form. Each piece must parse as an i8, and a list of one
  // value is broadcast to every layer by per_layer.
  if (auto list = env.text(list_name)) {
    std::vector<std::int8_t> scales;
    for (const auto piece : split_at_commas(*list)) {
      auto parsed = ipu_common::parse_i8(piece);
      if (!parsed.value) fail_config("{} must be a comma-separated list of i8 values", list_name);
      scales.push_back(*parsed.value);
    }
    return per_layer(scales, layer_count, list_name);
  }
  if (auto single = env.text(single_name)) {
    auto parsed = ipu_common::parse_i8(*single);
    if (!parsed.value) fail_config("{} must be an i8", single_name);
    return std::vector<std::int8_t>(layer_count, *parsed.value);
  }
  fail_config("{} or {} is required for native FP8", single_name, list_name);
}

}  // namespace

std::vector<SiglipLinearPrecision> linear_precision_schedule(const Environment& env, std::string_view prefix,
                                                             SiglipLinearPrecision::Kind default_kind,
                                                             std::size_t layer_count) {
  // The plural list wins; messages name the variable that was read.
  auto name = fmt::format("{}_PRECISIONS", prefix);
  auto text = env.text(name);
  if (!text) {
    name = fmt::format("{}_PRECISION", prefix);
    text = env.text(name);
  }
  // With neither variable set, every layer takes the default kind with scale 0.
  if (!text) return std::vector<SiglipLinearPrecision>(layer_count, SiglipLinearPrecision{default_kind, 0});

  std::vector<std::string_view> pieces;
  for (const auto piece : split_at_commas(*text)) pieces.push_back(piece);
  // As with scales, a single piece applies to every layer.
  pieces = per_layer(pieces, layer_count, name);

  std::vector<std::int8_t> scales(layer_count, 0);
  // The scale variables are read, and required, only when some layer asks for f143-native.
  // Otherwise every scale stays 0 and those variables are ignored.
  if (std::ranges::find(pieces, std::string_view("f143-native")) != pieces.end()) {
    scales = activation_scales(env, prefix, layer_count);
  }
  std::vector<SiglipLinearPrecision> schedule;
  schedule.reserve(layer_count);
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    const auto piece = pieces[layer];
    if (piece == "f16") {
      schedule.push_back(SiglipLinearPrecision::f16());
    } else if (piece == "f143-expanded") {
      schedule.push_back(SiglipLinearPrecision::f143_expanded());
    } else if (piece == "f143-native") {
      // For example, "f16,f143-native" with scales "0,-3" gives f16 for layer 0 and native with
      // scale -3 for layer 1; layer 0's scale is unused.
      schedule.push_back(SiglipLinearPrecision::f143_native(scales[layer]));
    } else {
      fail_config("unsupported precision {} in {}; expected f16, f143-expanded or f143-native",
                  ipu_common::debug_quote(piece), name);
    }
  }
  return schedule;
}

// Each of the four schedules has exactly layer_count entries, so indexing them by layer stays in
// range.
std::vector<SiglipEncoderPrecision> read_encoder_precisions(const Environment& env, WeightStorage storage,
                                                            std::size_t layer_count) {
  const auto kind = default_precision_kind(storage);
  const auto qkv = linear_precision_schedule(env, vars::kQkvPrefix, kind, layer_count);
  const auto attention_output =
      linear_precision_schedule(env, vars::kAttentionOutputPrefix, kind, layer_count);
  const auto mlp_up = linear_precision_schedule(env, vars::kMlpUpPrefix, kind, layer_count);
  const auto mlp_down = linear_precision_schedule(env, vars::kMlpDownPrefix, kind, layer_count);
  std::vector<SiglipEncoderPrecision> records;
  records.reserve(layer_count);
  for (std::size_t layer = 0; layer < layer_count; ++layer) {
    records.push_back({qkv[layer], attention_output[layer], mlp_up[layer], mlp_down[layer]});
  }
  return records;
}

std::uint32_t read_resident_f16_prefix_layers(const Environment& env, std::size_t layer_count) {
  // Layer counts come from the model's configuration and stay far below 2^32.
  const auto fallback = static_cast<std::uint32_t>(std::min<std::size_t>(layer_count, 0xffff'ffffu));
  const std::uint32_t prefix = env_u32(env, vars::kResidentF16PrefixLayers, fallback);
  // A prefix equal to layer_count is allowed and leaves every layer unchanged.
  if (prefix > layer_count) {
    fail_config("assertion failed: resident_f16_prefix <= layer_count ({} {}, {} layers)",
                vars::kResidentF16PrefixLayers, prefix, layer_count);
  }
  return prefix;
}

namespace {

// Only F16 changes. A native precision keeps its activation scale.
SiglipLinearPrecision without_f16(SiglipLinearPrecision precision) {
  return precision.kind == SiglipLinearPrecision::Kind::F16 ? SiglipLinearPrecision::f143_expanded()
                                                            : precision;
}

}  // namespace

SiglipEncoderPrecision effective_precision(const SiglipEncoderPrecision& record, std::size_t layer,
                                           std::uint32_t resident_f16_prefix) {
  // With a prefix of 2, layers 0 and 1 keep their record, and from layer 2 on every F16 projection
  // becomes expanded F143.
  if (layer < resident_f16_prefix) return record;
  return {without_f16(record.qkv), without_f16(record.attention_output), without_f16(record.mlp_up),
          without_f16(record.mlp_down)};
}

// Counts from layer 0 for as long as each layer's effective precision equals layer 0's. For
// example, a prefix of 2 with every record F16 gives 2, because layer 2 is demoted. An empty list
// gives 0; otherwise the count is at least 1.
std::size_t leading_layers_sharing_first_precision(const std::vector<SiglipEncoderPrecision>& records,
                                                   std::uint32_t resident_f16_prefix) {
  if (records.empty()) return 0;
  const auto first = effective_precision(records.front(), 0, resident_f16_prefix);
  std::size_t count = 1;
  while (count < records.size() &&
         same_precision(effective_precision(records[count], count, resident_f16_prefix), first)) {
    ++count;
  }
  return count;
}

}  // namespace marwen

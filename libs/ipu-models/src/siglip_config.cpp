// Reading config.json into SiglipConfigFile: a strict JSON parse (one value,
// unique keys), then typed fields with defaults.
#include "ipu_models/siglip_config.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "file_bytes.hpp"
#include "ipu_common/checked.hpp"
#include "ipu_models/model_error.hpp"
#include "json_document.hpp"

namespace ipu_models {
namespace {

using nlohmann::json;

// Always throws a JSON ModelError that names the key, describes the value actually found and
// states the expected type, so a caller's following lines never see a value of the wrong type.
[[noreturn]] void fail_type(std::string_view key, const json& value, std::string_view expected) {
  throw ModelError::json(fmt::format("invalid type for \"{}\": {}, expected {}", key,
                                     detail::describe_json_value(value), expected));
}

// Returns a pointer into `object`, or null when the key is absent, which lets callers tell a
// missing key from a present one of the wrong type.
const json* find(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent key gives nullopt so the caller picks the default. A present key must hold a
// non-negative JSON integer: -1 or 3.0 fail the unsigned test, and a value too large for size_t
// fails the checked cast; all of these throw.
std::optional<std::size_t> read_size(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number_unsigned()) fail_type(key, *value, "a non-negative integer");
  auto size = ipu_common::checked_cast<std::size_t>(value->get<std::uint64_t>());
  if (!size) fail_type(key, *value, "a non-negative integer that fits a size");
  return *size;
}

// Integers and floating-point numbers are both accepted. An absent key gives nullopt; anything
// that is not a number throws.
std::optional<float> read_f32(const json& object, std::string_view key) {
  const json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) fail_type(key, *value, "a number");
  double wide = value->get<double>();
  // Beyond the float range the value saturates to an infinity (a plain
  // conversion would be undefined).
  if (std::abs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
    // The sign follows the JSON value: -1e39 becomes -infinity and 1e39 becomes +infinity.
    return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(wide > 0 ? 1 : -1));
  }
  return static_cast<float>(wide);
}

SiglipVisionConfig read_vision_config(const json& object) {
  if (!object.is_object()) {
    throw ModelError::json(
        fmt::format("invalid type for \"vision_config\": {}, expected struct SiglipVisionConfig",
                    detail::describe_json_value(object)));
  }
  // Required keys, in the order in which a missing one is reported.
  static constexpr std::array<std::string_view, 6> kRequired = {"hidden_size",       "image_size",
                                                                "intermediate_size", "num_attention_heads",
                                                                "num_hidden_layers", "patch_size"};
  // Presence of every required key is checked before any value is read. If "patch_size" is missing
  // and "hidden_size" has a bad type, the missing field is the error reported.
  for (std::string_view key : kRequired) {
    if (find(object, key) == nullptr) throw ModelError::json(fmt::format("missing field \"{}\"", key));
  }
  SiglipVisionConfig config;
  // These dereferences rely on the loop above: read_size returns empty only for an absent key, and
  // throws for a present key it cannot read.
  config.hidden_size = *read_size(object, "hidden_size");
  config.image_size = *read_size(object, "image_size");
  config.intermediate_size = *read_size(object, "intermediate_size");
  // Only layer_norm_eps (default 1e-6) and num_channels (default 3) are optional.
  config.layer_norm_eps = read_f32(object, "layer_norm_eps").value_or(1e-6f);
  config.num_attention_heads = *read_size(object, "num_attention_heads");
  config.num_channels = read_size(object, "num_channels").value_or(3);
  config.num_hidden_layers = *read_size(object, "num_hidden_layers");
  config.patch_size = *read_size(object, "patch_size");
  return config;
}

}  // namespace

// Integer division truncates, so pixels that do not fill a whole patch are dropped: 56/14 gives 4,
// and 384/14 gives 27. A zero patch size gives 0 instead of dividing by zero.
std::size_t SiglipVisionConfig::patch_grid() const noexcept {
  return patch_size == 0 ? 0 : image_size / patch_size;
}

// The grid squared, with overflow reported as an invalid-model error: a grid of 4 gives 16 and a
// grid of 27 gives 729.
std::size_t SiglipVisionConfig::sequence_length() const {
  std::size_t grid = patch_grid();
  return ipu_common::value_or_overflow(ipu_common::checked_mul(grid, grid), "sequence length",
                                       [](std::string m) { return ModelError::invalid(std::move(m)); });
}

// Only "vision_config" is read; other top-level keys such as "model_type" are ignored. A
// strict-parse failure becomes a JSON ModelError.
SiglipConfigFile SiglipConfigFile::parse(std::string_view text) {
  detail::JsonParseResult parsed = detail::parse_json_document(text);
  if (parsed.error) throw ModelError::json(std::move(*parsed.error));
  const json& root = parsed.value;
  if (!root.is_object()) {
    throw ModelError::json(
        fmt::format("invalid type: {}, expected struct SiglipConfigFile", detail::describe_json_value(root)));
  }
  const json* vision = find(root, "vision_config");
  if (vision == nullptr) throw ModelError::json("missing field \"vision_config\"");
  return SiglipConfigFile{read_vision_config(*vision)};
}

SiglipConfigFile SiglipConfigFile::read(const std::filesystem::path& path) {
  return parse(detail::read_text_file(path));
}

}  // namespace ipu_models

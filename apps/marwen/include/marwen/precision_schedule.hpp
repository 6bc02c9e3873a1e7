// The per-layer precision of the four encoder projections: the weight
// storage that sets their default, one schedule per projection from its
// "<prefix>_PRECISIONS" / "_PRECISION" and "_ACTIVATION_SCALES" / "_SCALE"
// variables, the joined per-layer records, and the resident F16 prefix that
// turns later layers' F16 projections into expanded FP8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "marwen/encoder_settings.hpp"
#include "marwen/environment.hpp"

namespace marwen {

enum class WeightStorage : std::uint8_t { F16, F143 };

// "F16" or "F143", as the log prints it.
std::string_view weight_storage_name(WeightStorage storage) noexcept;

// IPU_SIGLIP_WEIGHT_STORAGE: unset or not UTF-8 gives F143; exactly "f16" or
// "f143"; anything else stops with "unsupported SigLIP weight storage <value> in
// IPU_SIGLIP_WEIGHT_STORAGE; expected f16 or f143".
WeightStorage read_weight_storage(const Environment& env);

// F16 for F16 storage, F143Expanded for F143 storage.
SiglipLinearPrecision::Kind default_precision_kind(WeightStorage storage) noexcept;

// One projection's precision for each of `layer_count` layers. Pieces
// "f16", "f143-expanded", "f143-native" (with the layer's activation scale);
// one piece applies to every layer, else exactly one per layer.
std::vector<SiglipLinearPrecision> linear_precision_schedule(const Environment& env, std::string_view prefix,
                                                             SiglipLinearPrecision::Kind default_kind,
                                                             std::size_t layer_count);

// The four schedules (QKV, attention output, MLP up, MLP down, read in that
// order) joined layer by layer.
std::vector<SiglipEncoderPrecision> read_encoder_precisions(const Environment& env, WeightStorage storage,
                                                            std::size_t layer_count);

// IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS (default L); above L stops the run.
std::uint32_t read_resident_f16_prefix_layers(const Environment& env, std::size_t layer_count);

// Layer `layer`'s record as built: from the prefix on, F16 projections become
// F143Expanded; the others keep their kind and scale.
SiglipEncoderPrecision effective_precision(const SiglipEncoderPrecision& record, std::size_t layer,
                                           std::uint32_t resident_f16_prefix);

// The number of leading layers whose effective precision equals layer 0's
// (same_precision: kinds, and scales of native FP8 projections; 0 for an
// empty list).
std::size_t leading_layers_sharing_first_precision(const std::vector<SiglipEncoderPrecision>& records,
                                                   std::uint32_t resident_f16_prefix);

}  // namespace marwen

/*
 * Decodes f143 codes back to floats, encodes blocks at a given scale, and derives scale exponents
 * from the largest finite magnitude of one slice or of several slices read in turn. Both scale
 * overloads end in f143_scale_of_amax, so empty or all-NaN input gives scale 0.
 */
#include "ipu_runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <limits>

namespace ipu_runtime::blocked_data {

float f143_decode(std::uint8_t code) noexcept {
  if (code == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const float sign = (code & 0x80u) != 0 ? -1.0f : 1.0f;
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 0x7;
  // Exponent field 0 is subnormal, counted in units of 2^-10, so code 0x03 decodes to 3/1024.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -10);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 8);
}

void f143_encode_block(std::span<const float> values, std::int8_t scale, std::uint8_t* out) noexcept {
  const float inverse = f143_inverse_scale(scale);
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = f143_encode(values[i] * inverse);
}

std::int8_t f143_scale_of_amax(float amax) noexcept {
  if (amax == 0.0f) return 0;
  // For amax 480, 480/240 is 2 and log2 gives exactly 1, so scale 1 brings 480 down to 240.
  const float exponent = std::ceil(std::log2(amax / kF143Max));
  return static_cast<std::int8_t>(std::clamp(exponent, -32.0f, 31.0f));
}

std::int8_t f143_scale(std::span<const float> values) noexcept {
  float amax = 0.0f;
  for (const float v : values) amax = f143_fold_amax(amax, v);
  return f143_scale_of_amax(amax);
}

std::int8_t f143_scale(std::span<const std::span<const float>> slices) noexcept {
  float amax = 0.0f;
  for (const auto slice : slices) {
    for (const float v : slice) amax = f143_fold_amax(amax, v);
  }
  return f143_scale_of_amax(amax);
}

}  // namespace ipu_runtime::blocked_data

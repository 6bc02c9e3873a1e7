// The 8-bit float "f143" of block-scaled FP8 weights: sign bit, four exponent
// bits (bias 8), three mantissa bits; 0x80 is the only NaN, there is no
// negative zero and no infinity, and 0x7F / 0xFF are +-240. A block with scale
// exponent s stores the code of value x 2^-s. The scale of a tensor or block
// is the smallest power of two that brings its largest finite magnitude
// within 240.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

namespace ipu_runtime::blocked_data {

inline constexpr float kF143Max = 240.0f;

// The correctly rounded code of x (already scaled): NaN 0x80, zero 0x00,
// saturation to +-240 at and above 240 and for infinities, ties to even.
inline std::uint8_t f143_encode(float x) noexcept {
  if (std::isnan(x)) return 0x80;
  if (x == 0.0f) return 0x00;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const auto sign = static_cast<std::uint8_t>((bits >> 24) & 0x80u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  const float a = std::bit_cast<float>(magnitude);
  if (!(a < kF143Max)) return static_cast<std::uint8_t>(sign | 0x7Fu);
  if (a < 0x1p-7f) {  // subnormal: units of 2^-10, the product is exact
    const auto units = static_cast<std::uint8_t>(std::nearbyint(a * 1024.0f));
    return units == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(sign | units);
  }
  // Normal: 2^e <= a < 2^(e+1), three mantissa bits rounded to nearest even.
  std::uint32_t exponent = (magnitude >> 23) - 127u + 8u;  // biased f143 exponent, 1 .. 15
  const std::uint32_t fraction = magnitude & 0x7FFFFFu;
  std::uint32_t mantissa = fraction >> 20;
  const std::uint32_t rest = fraction & 0xFFFFFu;
  if (rest > 0x80000u || (rest == 0x80000u && (mantissa & 1u) != 0)) ++mantissa;
  if (mantissa == 8) {
    mantissa = 0;
    ++exponent;
  }
  if (exponent > 15) return static_cast<std::uint8_t>(sign | 0x7Fu);
  return static_cast<std::uint8_t>(sign | (exponent << 3) | mantissa);
}

// 2^-scale, exact for every scale in -32..31.
inline float f143_inverse_scale(std::int8_t scale) noexcept { return std::ldexp(1.0f, -scale); }

// The code of value with block scale `scale`: encode(value x 2^-scale).
inline std::uint8_t f143_encode_scaled(float value, std::int8_t scale) noexcept {
  return f143_encode(value * f143_inverse_scale(scale));
}

// The value of a code (scale 0); NaN for 0x80.
float f143_decode(std::uint8_t code) noexcept;

// Folds |value| into a running maximum, ignoring NaN and infinities.
inline float f143_fold_amax(float amax, float value) noexcept {
  const float a = std::fabs(value);
  return a <= 3.4028235e38f && a > amax ? a : amax;
}

// The scale rule: 0 for amax 0; otherwise ceil(log2(amax / 240)) in single
// precision, clamped to -32..31.
std::int8_t f143_scale_of_amax(float amax) noexcept;

// The scale of a whole tensor: one slice, or several read one after another
// (the query, key and value weights of a fused projection).
std::int8_t f143_scale(std::span<const float> values) noexcept;
std::int8_t f143_scale(std::span<const std::span<const float>> slices) noexcept;

}  // namespace ipu_runtime::blocked_data

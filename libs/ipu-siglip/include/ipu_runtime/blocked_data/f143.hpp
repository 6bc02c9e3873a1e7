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
// Branch-free so that a block's loop vectorises: normal magnitudes round the
// float's exponent-and-mantissa bits at the third mantissa bit (a carry into
// the exponent is the mantissa overflow), subnormal ones (below 2^-7) round
// |x| x 1024 to an integer by adding 2^23.
inline std::uint8_t f143_encode(float x) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  const float a = std::bit_cast<float>(magnitude);
  // (127 - 8) << 3 rebases the exponent from the float's bias to 8.
  const std::uint32_t normal = ((magnitude + 0x7FFFFu + ((magnitude >> 20) & 1u)) >> 20) - (119u << 3);
  const std::uint32_t subnormal = std::bit_cast<std::uint32_t>(a * 1024.0f + 0x1p23f) - 0x4B000000u;
  std::uint32_t code = a < 0x1p-7f ? subnormal : normal;
  code = a >= kF143Max ? 0x7Fu : code;  // infinities too; NaN compares false
  code = code == 0 ? 0u : code | ((bits >> 24) & 0x80u);
  code = magnitude > 0x7F800000u ? 0x80u : code;
  return static_cast<std::uint8_t>(code);
}

// 2^-scale, exact for every scale in -32..31.
inline float f143_inverse_scale(std::int8_t scale) noexcept { return std::ldexp(1.0f, -scale); }

// The code of value with block scale `scale`: encode(value x 2^-scale).
inline std::uint8_t f143_encode_scaled(float value, std::int8_t scale) noexcept {
  return f143_encode(value * f143_inverse_scale(scale));
}

enum class F143Encoding { Automatic, Scalar };

// Encodes values.size() values with one block scale into `out`: code of
// value x 2^-scale (one single-precision multiply). Automatic uses the
// processor's 256-bit vector instructions when present, with the same codes.
void f143_encode_block(std::span<const float> values, std::int8_t scale, std::uint8_t* out,
                       F143Encoding mode = F143Encoding::Automatic) noexcept;

// The value of a code (scale 0); NaN for 0x80.
float f143_decode(std::uint8_t code) noexcept;

// The bits of |value| when it is finite, else 0. Over non-negative floats
// the bit patterns order like the values, so the largest of these, read back
// as a float, is the amax that ignores NaN and infinities (an integer maximum
// that vectorises).
inline std::uint32_t f143_amax_bits(float value) noexcept {
  const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(value) & 0x7FFFFFFFu;
  return magnitude < 0x7F800000u ? magnitude : 0u;
}

// The largest f143_amax_bits over the values (vector instructions when the
// processor has them).
std::uint32_t f143_amax_bits(std::span<const float> values) noexcept;

// The scale rule: 0 for amax 0; otherwise ceil(log2(amax / 240)) in single
// precision, clamped to -32..31.
std::int8_t f143_scale_of_amax(float amax) noexcept;

// The scale of a whole tensor: one slice, or several read one after another
// (the query, key and value weights of a fused projection).
std::int8_t f143_scale(std::span<const float> values) noexcept;
std::int8_t f143_scale(std::span<const std::span<const float>> slices) noexcept;

}  // namespace ipu_runtime::blocked_data

// IEEE binary16 values as the device stores them (16-bit little-endian words)
// and their conversions from and to binary32. The one definition of each rule:
// the host data formats, the run program's comparisons, the emulated card's
// kernels and the test model's reference all convert through these.
//
// - Narrowing (f32_to_f16_bits): round to nearest even, overflow to infinity,
//   subnormal results rounded in units of 2^-24, NaN kept as a quiet NaN with
//   the top ten bits of its payload. The same bits as the processor's
//   half-precision conversion (F16C) and the compiler's _Float16.
// - Widening is exact except for the one place the two rules in use differ:
//   f16_bits_to_f32 converts as the processor does and returns a signalling
//   NaN quieted; f16_bits_to_f32_keeping_nan_bits moves the bits over as they
//   are, so a signalling NaN stays signalling (the emulated card's table).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace ipu_common {

// binary16 bits of `value`, rounded to nearest even.
constexpr std::uint16_t f32_to_f16_bits(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) {  // NaN: quiet, top ten payload bits kept
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  }
  if (magnitude >= 0x38800000u) {  // binary16 normal range (2^-14 and up), or overflow
    std::uint32_t rebased = magnitude - 0x38000000u;
    rebased += 0x0FFFu + ((rebased >> 13) & 1u);
    rebased >>= 13;
    return static_cast<std::uint16_t>(sign | (rebased >= 0x7C00u ? 0x7C00u : rebased));
  }
  if (magnitude < 0x33000000u) return sign;  // below 2^-25: rounds to zero
  // Subnormal: the value in units of 2^-24, rounded to nearest even.
  const std::uint32_t exponent = magnitude >> 23;
  const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
  const std::uint32_t shift = 126u - exponent;  // 14 .. 24
  std::uint32_t units = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1u);
  if (rest > half || (rest == half && (units & 1u) != 0)) ++units;
  return static_cast<std::uint16_t>(sign | units);
}

// The binary32 value of binary16 bits, as the processor's conversion gives
// it: exact, a signalling NaN comes back quiet.
inline float f16_bits_to_f32(std::uint16_t bits) noexcept {
  return static_cast<float>(std::bit_cast<_Float16>(bits));
}

// The binary32 value of binary16 bits moved over bit by bit: exact, and a NaN
// keeps its payload and its quiet bit as they are.
constexpr float f16_bits_to_f32_keeping_nan_bits(std::uint16_t bits) noexcept {
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  const std::uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
  return sign != 0 ? -magnitude : magnitude;
}

// Infinity or NaN: all exponent bits set.
constexpr bool f16_bits_are_finite(std::uint16_t bits) noexcept { return (bits & 0x7c00) != 0x7c00; }

// The little-endian word at element `index` of a byte sequence.
inline std::uint16_t f16_word_at(const std::uint8_t* bytes, std::size_t index) noexcept {
  return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace ipu_common

// IEEE binary16 values as the device stores them (16-bit little-endian words):
// exact widening to binary32, rounding of binary32 to binary16 (nearest, ties
// to even), and the non-finite test. Uses the compiler's _Float16, which maps
// to the processor's half-precision conversions where it has them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace marwen {

inline float f16_bits_to_f32(std::uint16_t bits) noexcept {
  return static_cast<float>(std::bit_cast<_Float16>(bits));
}

inline std::uint16_t f32_to_f16_bits(float value) noexcept {
  return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

// Infinity or NaN: all exponent bits set.
constexpr bool f16_bits_are_finite(std::uint16_t bits) noexcept { return (bits & 0x7c00) != 0x7c00; }

// The little-endian word at element `index` of a byte sequence.
inline std::uint16_t f16_word_at(const std::uint8_t* bytes, std::size_t index) noexcept {
  return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

}  // namespace marwen

// FP32 to IEEE binary16 conversion of the host data formats: round to
// nearest even, overflow to infinity, NaN kept as a quiet NaN with the top of
// its payload. Bulk conversion uses the processor's half-precision conversion
// instruction (F16C) when present and an exact software conversion with the
// same results otherwise.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu_runtime::blocked_data {

// The software conversion of one value (binary16 bits).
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

// Whether the processor offers the conversion instruction.
bool f16_hardware_conversion_available() noexcept;

enum class F16Conversion { Automatic, Software };

// Writes values.size() binary16 values, little-endian, to `out` (two bytes
// per value). Automatic uses the instruction when available.
void convert_f32_to_f16(std::span<const float> values, std::byte* out,
                        F16Conversion mode = F16Conversion::Automatic) noexcept;

}  // namespace ipu_runtime::blocked_data

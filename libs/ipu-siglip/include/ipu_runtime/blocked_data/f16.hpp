// Bulk FP32 to IEEE binary16 conversion of the host data formats, by the
// rule of ipu_common::f32_to_f16_bits (round to nearest even, overflow to
// infinity, NaN kept as a quiet NaN with the top of its payload). It uses the
// processor's half-precision conversion instruction (F16C) when present and
// that software conversion, with the same results, otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu_runtime::blocked_data {

// Whether the processor offers the conversion instruction.
bool f16_hardware_conversion_available() noexcept;

enum class F16Conversion { Automatic, Software };

// Writes values.size() binary16 values, little-endian, to `out` (two bytes
// per value). Automatic uses the instruction when available.
void convert_f32_to_f16(std::span<const float> values, std::byte* out,
                        F16Conversion mode = F16Conversion::Automatic) noexcept;

}  // namespace ipu_runtime::blocked_data

/*
 * Converts FP32 values to little-endian FP16 bytes, two per value. In Automatic mode on processors
 * with F16C and AVX, the hardware converts eight values at a time; otherwise each value is
 * converted in software.
 */
#include "ipu_runtime/blocked_data/f16.hpp"

#include <cstring>

#include "ipu_common/half.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ipu_runtime::blocked_data {
namespace {

void convert_software(std::span<const float> values, std::byte* out) noexcept {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t half = ipu_common::f32_to_f16_bits(values[i]);
    // Low byte first, so out must hold 2 x values.size() bytes.
    out[2 * i] = static_cast<std::byte>(half & 0xFF);
    out[2 * i + 1] = static_cast<std::byte>(half >> 8);
  }
}

#if defined(__x86_64__)
// Eight values per instruction, rounding to nearest even whatever the
// floating-point control word says; x86 is little-endian like the output.
__attribute__((target("avx,f16c"))) void convert_f16c(std::span<const float> values,
                                                      std::byte* out) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    const __m256 in = _mm256_loadu_ps(values.data() + i);
    const __m128i half = _mm256_cvtps_ph(in, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), half);
  }
  // The last 1 to 7 values are copied into a zero-padded vector, and only their own bytes are
  // written back, so nothing past the input is read and nothing past 2 x size is written.
  if (i < values.size()) {
    float tail[8] = {};
    std::memcpy(tail, values.data() + i, (values.size() - i) * sizeof(float));
    const __m128i half =
        _mm256_cvtps_ph(_mm256_loadu_ps(tail), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    alignas(16) std::byte bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), half);
    std::memcpy(out + 2 * i, bytes, (values.size() - i) * 2);
  }
}

bool detect_f16c() noexcept {
  // "avx" also covers the operating system's saving of the wide registers.
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Without CPUID leaf 1 there is no F16C; otherwise both AVX and ECX's F16C bit are required.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return __builtin_cpu_supports("avx") && (ecx & bit_F16C) != 0;
}
#endif

}  // namespace

bool f16_hardware_conversion_available() noexcept {
#if defined(__x86_64__)
  // Detected once on the first call and cached for the process.
  static const bool available = detect_f16c();
  return available;
#else
  return false;
#endif
}

void convert_f32_to_f16(std::span<const float> values, std::byte* out, F16Conversion mode) noexcept {
#if defined(__x86_64__)
  // Any mode other than Automatic forces the software conversion.
  if (mode == F16Conversion::Automatic && f16_hardware_conversion_available()) {
    convert_f16c(values, out);
    return;
  }
#endif
  convert_software(values, out);
}

}  // namespace ipu_runtime::blocked_data

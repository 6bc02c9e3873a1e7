/*
 * Encodes and decodes the 8-bit f143 format (sign, 4-bit exponent, 3-bit mantissa) and picks a
 * power-of-two scale from the largest finite magnitude. Block encoding multiplies by the scale's
 * inverse and then encodes eight values at a time with AVX2 in Automatic mode when the processor
 * has it, else value by value. The magnitude search takes the AVX2 path whenever available. The
 * several-slice scale uses one maximum over all slices.
 */
#include "ipu_runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ipu_runtime::blocked_data {

float f143_decode(std::uint8_t code) noexcept {
  // 0x80, the sign alone, is the NaN code, so the format has no negative zero.
  if (code == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const float sign = (code & 0x80u) != 0 ? -1.0f : 1.0f;
  const int exponent = (code >> 3) & 0xF;
  const int mantissa = code & 0x7;
  // Subnormals are mantissa x 2^-10; otherwise (1 + mantissa/8) x 2^(exponent - 8), so 0x40 is 1.0
  // and 0x7F is 1.875 x 128 = 240.
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -10);
  return sign * std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 8);
}

namespace {

// Whether the processor has the 256-bit integer vector instructions.
bool vector_instructions() noexcept {
#if defined(__x86_64__)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

void encode_scalar(const float* in, std::size_t count, float inverse, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = f143_encode(in[i] * inverse);
}

#if defined(__x86_64__)
// f143_encode on eight values at a time, step for step.
__attribute__((target("avx2"))) void encode_avx2(const float* in, std::size_t count, float inverse,
                                                 std::uint8_t* out) noexcept {
  const __m256 scale = _mm256_set1_ps(inverse);
  const __m256i magnitude_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i round_bias = _mm256_set1_epi32(0x7FFFF);
  const __m256i rebase = _mm256_set1_epi32(119 << 3);
  const __m256 units = _mm256_set1_ps(1024.0f);
  const __m256 integer_bias = _mm256_set1_ps(0x1p23f);
  const __m256i integer_bias_bits = _mm256_set1_epi32(0x4B000000);
  const __m256 smallest_normal = _mm256_set1_ps(0x1p-7f);
  const __m256 largest = _mm256_set1_ps(kF143Max);
  const __m256i saturated = _mm256_set1_epi32(0x7F);
  const __m256i sign_bit = _mm256_set1_epi32(0x80);
  const __m256i infinity = _mm256_set1_epi32(0x7F800000);
  // Byte 0 of each 32-bit lane into the low four bytes of each 128-bit half.
  const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(in + i), scale);
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i magnitude = _mm256_and_si256(bits, magnitude_mask);
    const __m256 a = _mm256_castsi256_ps(magnitude);
    // Rounds to nearest even at bit 20, keeping 3 mantissa bits: 0x7FFFF plus the kept low bit
    // carries on a tie only when that bit is odd. The shift leaves exponent and mantissa, and
    // subtracting 119 x 8 moves the float exponent bias 127 to the format's 8.
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(magnitude, 20), one);
    const __m256i normal = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(magnitude, round_bias), lsb), 20), rebase);
    // Below 2^-7 the value is counted in units of 2^-10 and added to 2^23, so float addition
    // rounds it to an integer in the low mantissa bits, which is the subnormal code.
    const __m256i subnormal = _mm256_sub_epi32(
        _mm256_castps_si256(_mm256_add_ps(_mm256_mul_ps(a, units), integer_bias)), integer_bias_bits);
    __m256i code = _mm256_blendv_epi8(normal, subnormal,
                                      _mm256_castps_si256(_mm256_cmp_ps(a, smallest_normal, _CMP_LT_OQ)));
    // Magnitudes at or above kF143Max, infinity included, saturate to 0x7F.
    code = _mm256_blendv_epi8(code, saturated, _mm256_castps_si256(_mm256_cmp_ps(a, largest, _CMP_GE_OQ)));
    const __m256i sign = _mm256_and_si256(_mm256_srli_epi32(bits, 24), sign_bit);
    // A zero code drops the sign, so negatives rounding to zero give 0x00, never the NaN code;
    // inputs whose magnitude bits exceed infinity's (NaN) become 0x80.
    const __m256i zero = _mm256_cmpeq_epi32(code, _mm256_setzero_si256());
    code = _mm256_andnot_si256(zero, _mm256_or_si256(code, sign));
    code = _mm256_blendv_epi8(code, sign_bit, _mm256_cmpgt_epi32(magnitude, infinity));
    // Each lane's code is in its byte 0; the shuffle packs each half's four codes into its low
    // word, and the two words are the eight output bytes.
    const __m256i packed = _mm256_shuffle_epi8(code, pick);
    const auto low = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 0));
    const auto high = static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 4));
    std::memcpy(out + i, &low, 4);
    std::memcpy(out + i + 4, &high, 4);
  }
  encode_scalar(in + i, count - i, inverse, out + i);
}

#endif

}  // namespace

void f143_encode_block(std::span<const float> values, std::int8_t scale, std::uint8_t* out,
                       F143Encoding mode) noexcept {
  const float inverse = f143_inverse_scale(scale);
#if defined(__x86_64__)
  // Any mode other than Automatic forces the scalar path.
  if (mode == F143Encoding::Automatic && vector_instructions()) {
    encode_avx2(values.data(), values.size(), inverse, out);
    return;
  }
#endif
  encode_scalar(values.data(), values.size(), inverse, out);
}

std::int8_t f143_scale_of_amax(float amax) noexcept {
  // An all-zero or empty input has amax 0 and gets scale 0 instead of log2 of zero.
  if (amax == 0.0f) return 0;
  // Smallest e with amax / 2^e <= kF143Max: amax 3 x kF143Max gives ceil(1.58) = 2; the result is
  // clamped to -32..31.
  const float exponent = std::ceil(std::log2(amax / kF143Max));
  return static_cast<std::int8_t>(std::clamp(exponent, -32.0f, 31.0f));
}

namespace {

std::uint32_t amax_bits_scalar(const float* values, std::size_t count) noexcept {
  std::uint32_t amax = 0;
  for (std::size_t i = 0; i < count; ++i) amax = std::max(amax, f143_amax_bits(values[i]));
  return amax;
}

#if defined(__x86_64__)
// Finite magnitudes are below 0x7F800000, so signed 32-bit compares order them.
__attribute__((target("avx2"))) std::uint32_t amax_bits_avx2(const float* values,
                                                             std::size_t count) noexcept {
  const __m256i magnitude_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i infinity = _mm256_set1_epi32(0x7F800000);
  __m256i amax = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i magnitude =
        _mm256_and_si256(_mm256_castps_si256(_mm256_loadu_ps(values + i)), magnitude_mask);
    const __m256i finite = _mm256_cmpgt_epi32(infinity, magnitude);
    // Infinity and NaN lanes are masked to zero so they never win; the result is the largest
    // finite magnitude's bits, or 0.
    amax = _mm256_max_epi32(amax, _mm256_and_si256(magnitude, finite));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), amax);
  std::uint32_t result = amax_bits_scalar(values + i, count - i);
  for (const auto lane : lanes) result = std::max(result, lane);
  return result;
}
#endif

}  // namespace

std::uint32_t f143_amax_bits(std::span<const float> values) noexcept {
#if defined(__x86_64__)
  if (vector_instructions()) return amax_bits_avx2(values.data(), values.size());
#endif
  return amax_bits_scalar(values.data(), values.size());
}

std::int8_t f143_scale(std::span<const float> values) noexcept {
  // Non-negative float bits order like their values, so the largest bits are the largest
  // magnitude.
  return f143_scale_of_amax(std::bit_cast<float>(f143_amax_bits(values)));
}

std::int8_t f143_scale(std::span<const std::span<const float>> slices) noexcept {
  std::uint32_t amax = 0;
  for (const auto slice : slices) amax = std::max(amax, f143_amax_bits(slice));
  return f143_scale_of_amax(std::bit_cast<float>(amax));
}

}  // namespace ipu_runtime::blocked_data

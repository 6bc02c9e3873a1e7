/*
 * Checks the f143 byte codec: encoding with a power-of-two scale, decoding, picking a scale from a
 * maximum magnitude, and block encoding. As reference_encode spells out, a code holds a sign bit,
 * a four-bit exponent field stored as exponent plus 8, and three mantissa bits. Subnormals are
 * counted in units of 2^-10, values saturate to ±240, and 0x80 is NaN. Exact cases, a round trip
 * over all 256 codes, a sampled comparison with the step-by-step reference and a comparison of the
 * vector and scalar block paths each pin one part of this behaviour.
 */
#include "ipu_runtime/blocked_data/f143.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace ipu_runtime::blocked_data {
namespace {

TEST(F143, EncodesTheReferenceValues) {
  struct Case {
    float value;
    std::uint8_t code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Worked cases at scale 0: 1.1875 is 1 plus 1.5 mantissa eighths and rounds to even 2, giving
  // 0x42, while 1.0625 (0.5 eighths) rounds down to 0x40. 239 rounds up to 240, the code 0x7F.
  // 2^-12 is a quarter of a 2^-10 unit and flushes to 0x00 with its sign dropped. 2^-7 - 2^-11 is
  // 7.5 subnormal units and rounds to 8, which is 0x08, the first normal.
  for (const auto& c : std::vector<Case>{{1.0f, 0x40},
                                         {-1.0f, 0xC0},
                                         {240.0f, 0x7F},
                                         {1000.0f, 0x7F},
                                         {-300.0f, 0xFF},
                                         {nan, 0x80},
                                         {-0.0f, 0x00},
                                         {0x1p-7f, 0x08},
                                         {0x1p-10f, 0x01},
                                         {0x1p-12f, 0x00},
                                         {1.0625f, 0x40},
                                         {1.1875f, 0x42},
                                         {inf, 0x7F},
                                         {-inf, 0xFF},
                                         {239.0f, 0x7F},
                                         {-0x1p-12f, 0x00},
                                         {1.5f * 0x1p-10f, 0x02},
                                         {0x1p-7f - 0x1p-11f, 0x08}}) {
    EXPECT_EQ(f143_encode_scaled(c.value, 0), c.code) << c.value;
  }
  // The value is divided by 2^scale before encoding, so 4.0 with scale 2 encodes as 1.0.
  EXPECT_EQ(f143_encode_scaled(4.0f, 2), 0x40);
  EXPECT_EQ(f143_encode_scaled(-300.0f, 1), 0xF9);     // -150 rounds to -144
  EXPECT_EQ(f143_encode_scaled(0x1p-35f, -31), 0x20);  // 2^-4: exponent field 4
}

TEST(F143, EveryNonNanCodeRoundTrips) {
  int codes = 0;
  for (int code = 0; code < 256; ++code) {
    // 0x80 is the NaN code and -0.0 encodes as 0x00, so 255 codes must round-trip exactly.
    if (code == 0x80) {
      EXPECT_TRUE(std::isnan(f143_decode(0x80)));
      continue;
    }
    const float value = f143_decode(static_cast<std::uint8_t>(code));
    EXPECT_EQ(f143_encode(value), code) << code;
    ++codes;
  }
  EXPECT_EQ(codes, 255);
  EXPECT_EQ(f143_decode(0x7F), 240.0f);
  EXPECT_EQ(f143_decode(0x01), 0x1p-10f);
  EXPECT_EQ(f143_decode(0x08), 0x1p-7f);
}

TEST(F143, ScaleRule) {
  // The expected results are the smallest s with amax / 2^s ≤ 240, kept within -32 .. 31 for
  // extreme inputs: 1.0 gives -7 because 1 × 2^7 = 128 fits and 256 would not; 241 needs s = 1.
  EXPECT_EQ(f143_scale_of_amax(240.0f), 0);
  EXPECT_EQ(f143_scale_of_amax(241.0f), 1);
  EXPECT_EQ(f143_scale_of_amax(1.0f), -7);
  EXPECT_EQ(f143_scale_of_amax(1e-30f), -32);
  EXPECT_EQ(f143_scale_of_amax(1e30f), 31);
  EXPECT_EQ(f143_scale_of_amax(0.0f), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and infinities are left out of the maximum, so a set of only zeros and specials gets scale
  // 0.
  const std::vector<float> specials{0.0f, nan, -inf, inf};
  EXPECT_EQ(f143_scale(specials), 0);
  const std::vector<float> query{1.0f, -2.0f}, key{nan, -481.0f}, value{3.0f};
  EXPECT_EQ(f143_scale(query), -6);
  // One scale is chosen over all slices together, so the key's -481 decides it and the key's NaN
  // is skipped.
  const std::vector<std::span<const float>> slices{query, key, value};
  EXPECT_EQ(f143_scale(slices), 2);  // 481 / 240 needs 2^2
  // Long enough for the vector path: NaN and infinities in its lanes and tail.
  std::vector<float> many(37, 0.5f);
  many[3] = nan;
  many[9] = -inf;
  many[35] = inf;
  many[20] = -3.0f;
  // Leaving out NaN and the infinities, the maximum is 3; 3 × 2^6 = 192 fits and 384 would not, so
  // -6. Then 1e6 in the last (tail) element needs 13, since 1e6 / 2^12 ≈ 244 exceeds 240.
  EXPECT_EQ(f143_scale(many), -6);
  many[36] = 1e6f;
  EXPECT_EQ(f143_scale(many), 13);
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

namespace ipu_runtime::blocked_data {
namespace {

// The encoding step by step: NaN, zero, saturation, subnormal units of
// 2^-10, else the exponent and three mantissa bits, each rounded to even.
std::uint8_t reference_encode(float x) {
  if (std::isnan(x)) return 0x80;
  if (x == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  const float a = std::fabs(x);
  // Infinity and anything at or above 240, the largest finite code value, saturate to 0x7F with
  // the sign bit.
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  // Below 2^-7 the value is counted in units of 2^-10 with ties to even; a count of 8 is the byte
  // 0x08, the same as 2^-7, so rounding up into the normals needs no special case.
  if (a < 0x1p-7f) {
    const auto n = static_cast<int>(std::nearbyint(a * 1024.0f));
    // A count of zero returns 0x00 without the sign, because sign | 0 would be 0x80, the NaN code.
    return n == 0 ? 0 : static_cast<std::uint8_t>(sign | n);
  }
  int e = std::ilogb(a);
  // The mantissa is the fraction above 1 in eighths, rounded to even under the default rounding
  // mode: 150 has e = 7 and (150/128 - 1) × 8 = 1.375, so m = 1 and the encoded value is 144.
  auto m = static_cast<int>(std::nearbyint((std::ldexp(a, -e) - 1.0f) * 8.0f));
  // A fraction of 7.5 eighths or more rounds to 8, which carries into the next exponent.
  if (m == 8) {
    m = 0;
    ++e;
  }
  // A carried exponent field above 15 does not fit the four exponent bits, so it saturates as
  // well.
  if (e + 8 > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (e + 8) << 3 | m);
}

TEST(F143, EncoderMatchesTheStepByStepRounding) {
  // Samples float bit patterns at a fixed stride across all exponents and both signs, NaNs and
  // infinities included; the 64-bit counter lets the loop pass 0xFFFFFFFF without wrapping.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 1021) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    ASSERT_EQ(f143_encode(x), reference_encode(x)) << std::hexfloat << x;
  }
  // Every midpoint between neighbouring codes and its two neighbours.
  for (int code = 0; code < 0x7F; ++code) {
    const float low = f143_decode(static_cast<std::uint8_t>(code));
    const float high = f143_decode(static_cast<std::uint8_t>(code + 1));
    for (const float x : {(low + high) / 2, std::nextafter((low + high) / 2, 0.0f),
                          std::nextafter((low + high) / 2, 1000.0f)}) {
      EXPECT_EQ(f143_encode(x), reference_encode(x)) << x;
      EXPECT_EQ(f143_encode(-x), reference_encode(-x)) << -x;
    }
  }
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

namespace ipu_runtime::blocked_data {
namespace {

// The vector encoding gives the scalar codes, tails of every length included.
TEST(F143, BlockEncodingAgreesInBothModes) {
  std::vector<float> values;
  // A sparse sweep of bit patterns, plus each decoded code times 4, which lands exactly on a code
  // once divided by 2^2.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  for (int code = 0; code < 256; ++code)
    values.push_back(f143_decode(static_cast<std::uint8_t>(code)) * 4.0f);
  // The extreme scales -32 and 31 are tried alongside 0 and 2, and prefixes of 7 and 13 elements
  // make the vector path handle short tails.
  for (const std::int8_t scale : {std::int8_t{0}, std::int8_t{2}, std::int8_t{-32}, std::int8_t{31}}) {
    for (const std::size_t count : {values.size(), std::size_t{7}, std::size_t{13}}) {
      const std::span<const float> part(values.data(), count);
      std::vector<std::uint8_t> automatic(count), scalar(count);
      f143_encode_block(part, scale, automatic.data(), F143Encoding::Automatic);
      f143_encode_block(part, scale, scalar.data(), F143Encoding::Scalar);
      EXPECT_EQ(automatic, scalar) << int{scale} << " " << count;
      // Every 97th element is checked against the single-value encoder, so the two block modes
      // cannot agree on a wrong code.
      for (std::size_t i = 0; i < count; i += 97) EXPECT_EQ(scalar[i], f143_encode_scaled(part[i], scale));
    }
  }
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

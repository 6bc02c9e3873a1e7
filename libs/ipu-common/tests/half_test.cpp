// binary16 conversions: rounding to nearest even at the edges, the same bits
// as the processor's conversion, and the two widening rules.
#include "ipu_common/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace ipu_common {
namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(Half, ExactWideningAndRoundingToNearestEven) {
  EXPECT_EQ(f16_bits_to_f32(0x3c00), 1.0F);
  EXPECT_EQ(f16_bits_to_f32(0xc000), -2.0F);
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0F, -24));
  EXPECT_EQ(f32_to_f16_bits(65504.0F), 0x7bff);
  EXPECT_EQ(f32_to_f16_bits(1.0F + std::ldexp(1.0F, -11)), 0x3c00);  // tie to even
  EXPECT_FALSE(f16_bits_are_finite(0x7c00));
  EXPECT_FALSE(f16_bits_are_finite(0xfe01));
  EXPECT_TRUE(f16_bits_are_finite(0x7bff));
}

// The software narrowing gives the compiler's _Float16 conversion bits over a
// sweep of every exponent with many mantissas, both signs, NaNs included.
TEST(Half, NarrowingMatchesTheCompilersConversion) {
  const auto check = [](std::uint32_t bits) {
    const float value = from_bits(bits);
    ASSERT_EQ(f32_to_f16_bits(value), std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)))
        << std::hex << bits;
  };
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) check(static_cast<std::uint32_t>(bits));
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (const std::uint32_t low : {0x0u, 0x1u, 0x1000u, 0x0FFFu, 0x1001u, 0x3000u, 0x400000u, 0x7FFFFFu}) {
      check(exponent << 23 | low);
      check(0x80000000u | exponent << 23 | low);
    }
  }
}

// The two widening rules agree on every value but the signalling NaNs, which
// the processor's rule returns quiet and the bitwise rule keeps signalling.
TEST(Half, WideningRulesDifferOnlyOnSignallingNans) {
  for (std::uint32_t b = 0; b < 65536; ++b) {
    const auto bits = static_cast<std::uint16_t>(b);
    const auto quiet = std::bit_cast<std::uint32_t>(f16_bits_to_f32(bits));
    const auto kept = std::bit_cast<std::uint32_t>(f16_bits_to_f32_keeping_nan_bits(bits));
    const bool signalling = (bits & 0x7c00) == 0x7c00 && (bits & 0x3ff) != 0 && (bits & 0x200) == 0;
    ASSERT_EQ(quiet, signalling ? kept | 0x00400000u : kept) << std::hex << b;
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_bits_to_f32_keeping_nan_bits(0x7c01)), 0x7f802000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f16_bits_to_f32(0x7c01)), 0x7fc02000u);
  EXPECT_EQ(f16_bits_to_f32_keeping_nan_bits(0xfc00), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f16_bits_to_f32_keeping_nan_bits(0x8001), -std::ldexp(1.0F, -24));
}

TEST(Half, WordsAreLittleEndian) {
  const std::uint8_t bytes[] = {0x00, 0x3c, 0x01, 0xc0};
  EXPECT_EQ(f16_word_at(bytes, 0), 0x3c00);
  EXPECT_EQ(f16_word_at(bytes, 1), 0xc001);
}

}  // namespace
}  // namespace ipu_common

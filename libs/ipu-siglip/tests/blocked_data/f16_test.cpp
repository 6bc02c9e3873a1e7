#include "ipu_runtime/blocked_data/f16.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "ipu_common/half.hpp"

namespace ipu_runtime::blocked_data {
namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

struct Case {
  float value;
  std::uint16_t half;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},  // largest finite
      {65519.0f, 0x7BFF},  // below the midpoint to infinity
      {65520.0f, 0x7C00},  // the midpoint rounds to even: infinity
      {1e10f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {from_bits(0x7F800001), 0x7E00},  // signalling NaN becomes quiet
      {from_bits(0xFFC02000), 0xFE01},  // payload top bits kept
      {1.0f + 0x1p-11f, 0x3C00},        // tie to even (down)
      {1.0f + 3 * 0x1p-11f, 0x3C02},    // tie to even (up)
      {0x1p-14f, 0x0400},               // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},    // a subnormal tie rounding up into the normals
      {0x1p-24f, 0x0001},               // smallest subnormal
      {0x1p-25f, 0x0000},               // half of it: tie to even, zero
      {1.5f * 0x1p-25f, 0x0001},
      {-3 * 0x1p-25f, 0x8002},  // 1.5 units: tie to even, 2
      {0x1p-126f, 0x0000},
  };
  return table;
}

std::vector<std::uint16_t> convert(const std::vector<float>& values, F16Conversion mode) {
  std::vector<std::byte> bytes(values.size() * 2);
  convert_f32_to_f16(values, bytes.data(), mode);
  std::vector<std::uint16_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[2 * i]) |
                                        std::to_integer<unsigned>(bytes[2 * i + 1]) << 8);
  }
  return out;
}

TEST(F16, SoftwareConversionRoundsToNearestEven) {
  for (const auto& c : cases()) {
    EXPECT_EQ(ipu_common::f32_to_f16_bits(c.value), c.half) << std::hexfloat << c.value;
  }
}

TEST(F16, BulkConversionIsLittleEndianAndAgreesWithTheTableInBothModes) {
  std::vector<float> values;
  std::vector<std::uint16_t> expected;
  for (const auto& c : cases()) {
    values.push_back(c.value);
    expected.push_back(c.half);
  }
  EXPECT_EQ(convert(values, F16Conversion::Software), expected);
  EXPECT_EQ(convert(values, F16Conversion::Automatic), expected);  // also covers a tail of 4
}

// The instruction and the software conversion agree over a sweep of every
// exponent with many mantissas, both signs, NaNs and infinities included.
TEST(F16, HardwareAndSoftwareConversionAgree) {
  if (!f16_hardware_conversion_available()) GTEST_SKIP() << "no conversion instruction";
  std::vector<float> values;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    values.push_back(from_bits(static_cast<std::uint32_t>(bits)));
  }
  for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
    for (const std::uint32_t low : {0x0u, 0x1000u, 0x0FFFu, 0x1001u, 0x3000u, 0x7FFFFFu}) {
      values.push_back(from_bits(exponent << 23 | low));
      values.push_back(from_bits(0x80000000u | exponent << 23 | low));
    }
  }
  const auto hardware = convert(values, F16Conversion::Automatic);
  const auto software = convert(values, F16Conversion::Software);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(hardware[i], software[i]) << std::hex << std::bit_cast<std::uint32_t>(values[i]);
  }
}

}  // namespace
}  // namespace ipu_runtime::blocked_data

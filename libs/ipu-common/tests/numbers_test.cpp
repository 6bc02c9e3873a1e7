// Whole-text number parsing: the integer and float grammars, the failure of
// each kind, and the bare digits the host run options parse.
#include "ipu_common/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ipu_common {
namespace {

// A value of nullopt marks a case expected to fail, with the given error kind.
struct IntegerCase {
  const char* text;
  std::optional<std::uint32_t> value;
  NumberError error;
};

TEST(ParseU32, WholeDecimalTextWithOptionalPlus) {
  // For uint32, a leading '-' is never a sign, so even "-0" fails; leading zeros are accepted, and
  // any overflow, however long, is TooLarge.
  const IntegerCase cases[] = {
      {"0", 0, {}},
      {"+4", 4, {}},
      {"007", 7, {}},
      {"4294967295", 4294967295u, {}},
      {"", std::nullopt, NumberError::Empty},
      {"+", std::nullopt, NumberError::InvalidDigit},
      {"++4", std::nullopt, NumberError::InvalidDigit},
      {"-4", std::nullopt, NumberError::InvalidDigit},
      {"-0", std::nullopt, NumberError::InvalidDigit},
      {" 4", std::nullopt, NumberError::InvalidDigit},
      {"4 ", std::nullopt, NumberError::InvalidDigit},
      {"0x10", std::nullopt, NumberError::InvalidDigit},
      {"1_000", std::nullopt, NumberError::InvalidDigit},
      {"4294967296", std::nullopt, NumberError::TooLarge},
      {"99999999999999999999999", std::nullopt, NumberError::TooLarge},
  };
  // The error is checked only for failures, since a success carries Empty in its error field.
  for (const auto& c : cases) {
    const auto parsed = parse_u32(c.text);
    EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    if (!c.value) {
      EXPECT_EQ(parsed.error, c.error) << '"' << c.text << '"';
    }
  }
  // The largest uint16 and uint64 values parse, and one past uint16's range overflows.
  EXPECT_EQ(parse_u16("+65535").value, 65535);
  EXPECT_EQ(parse_u16("65536").error, NumberError::TooLarge);
  EXPECT_EQ(parse_u64("18446744073709551615").value, std::numeric_limits<std::uint64_t>::max());
}

// For int8, '-' is a sign: "-0" gives 0, and overflow splits into TooLarge and TooSmall by sign.
TEST(ParseI8, SignedRangeWithOptionalSign) {
  const struct {
    const char* text;
    std::optional<std::int8_t> value;
    NumberError error;
  } cases[] = {
      {"-128", -128, {}},
      {"127", 127, {}},
      {"+5", 5, {}},
      {"-0", 0, {}},
      {"128", std::nullopt, NumberError::TooLarge},
      {"-129", std::nullopt, NumberError::TooSmall},
      {"+-1", std::nullopt, NumberError::InvalidDigit},
      {"-", std::nullopt, NumberError::InvalidDigit},
      {"", std::nullopt, NumberError::Empty},
      {" 1", std::nullopt, NumberError::InvalidDigit},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_i8(c.text);
    EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    if (!c.value) {
      EXPECT_EQ(parsed.error, c.error) << '"' << c.text << '"';
    }
  }
}

// 1e50 overflows float to infinity and 1e-60 underflows to zero. 0.995 equals 0.995F because both
// round the decimal value to the nearest float.
TEST(ParseF32, DecimalGrammarAndWordsInAnyCase) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    float value;
  } accepted[] = {
      {"0.2", 0.2F},   {"+1.5", 1.5F},      {"-2", -2.0F},     {"1e3", 1000.0F}, {"1E-2", 0.01F},
      {".5", 0.5F},    {"5.", 5.0F},        {"2.5e+1", 25.0F}, {"inf", inf},     {"INF", inf},
      {"+Inf", inf},   {"-infinity", -inf}, {"iNfInItY", inf}, {"1e50", inf},    {"-1e50", -inf},
      {"1e-60", 0.0F}, {"0.995", 0.995F},
  };
  for (const auto& c : accepted) {
    const auto parsed = parse_f32(c.text);
    ASSERT_TRUE(parsed.value) << '"' << c.text << '"';
    EXPECT_EQ(*parsed.value, c.value) << '"' << c.text << '"';
  }
  // NaN is checked with isnan because NaN never compares equal, even to itself.
  for (const char* nan : {"nan", "NaN", "NAN", "+nan", "-nAn"}) {
    const auto parsed = parse_f32(nan);
    ASSERT_TRUE(parsed.value) << nan;
    EXPECT_TRUE(std::isnan(*parsed.value)) << nan;
  }
  // Each rejected form, including hex, suffixes, a comma decimal, a NaN payload and partial words,
  // reports InvalidFloat and no value.
  for (const char* bad : {"", " 1", "1 ", "0x10", "1e", "e5", ".", "+", "nan(1)", "infin", "1,5", "+-1",
                          "--1", "1.5f", "1e+", "in f"}) {
    const auto parsed = parse_f32(bad);
    EXPECT_FALSE(parsed.value) << '"' << bad << '"';
    EXPECT_EQ(parsed.error, NumberError::InvalidFloat) << '"' << bad << '"';
  }
}

// Bare digits only: no sign and no "0x" prefix in either base, and base 16 takes hex letters in
// both cases.
TEST(ParseU64Digits, BareDecimalOrHexadecimalDigits) {
  const struct {
    const char* digits;
    int base;
    std::optional<std::uint64_t> value;
    NumberError error;
  } cases[] = {
      {"0", 10, 0, {}},
      {"007", 10, 7, {}},
      {"18446744073709551615", 10, std::numeric_limits<std::uint64_t>::max(), {}},
      {"fF", 16, 255, {}},
      {"ffffffffffffffff", 16, std::numeric_limits<std::uint64_t>::max(), {}},
      {"", 10, std::nullopt, NumberError::Empty},
      {"", 16, std::nullopt, NumberError::Empty},
      {"+1", 10, std::nullopt, NumberError::InvalidDigit},
      {"-5", 10, std::nullopt, NumberError::InvalidDigit},
      {"12a", 10, std::nullopt, NumberError::InvalidDigit},
      {"1g", 16, std::nullopt, NumberError::InvalidDigit},
      {"0x10", 16, std::nullopt, NumberError::InvalidDigit},
      {"18446744073709551616", 10, std::nullopt, NumberError::TooLarge},
      {"10000000000000000", 16, std::nullopt, NumberError::TooLarge},
      // An invalid digit after too many digits is still an invalid digit.
      {"99999999999999999999x", 10, std::nullopt, NumberError::InvalidDigit},
  };
  // As with the integer cases, the error is compared only when no value is expected.
  for (const auto& c : cases) {
    const auto parsed = parse_u64_digits(c.digits, c.base);
    EXPECT_EQ(parsed.value, c.value) << '"' << c.digits << '"';
    if (!c.value) {
      EXPECT_EQ(parsed.error, c.error) << '"' << c.digits << '"';
    }
  }
}

// The texts are compared exactly, so any change to a message must be made here as well.
TEST(NumberErrorText, OneTextPerKind) {
  EXPECT_EQ(number_error_text(NumberError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(number_error_text(NumberError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(number_error_text(NumberError::TooLarge), "number too large to fit in target type");
  EXPECT_EQ(number_error_text(NumberError::TooSmall), "number too small to fit in target type");
  EXPECT_EQ(number_error_text(NumberError::InvalidFloat), "invalid float literal");
}

}  // namespace
}  // namespace ipu_common

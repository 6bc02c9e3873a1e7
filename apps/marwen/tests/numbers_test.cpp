#include "marwen/numbers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "marwen/env_readers.hpp"
#include "test_support.hpp"

namespace marwen {
namespace {

using test::env;
using test::stop_text;

struct IntegerCase {
  const char* text;
  std::optional<std::uint32_t> value;
  NumberError error;
};

TEST(ParseU32, WholeDecimalTextWithOptionalPlus) {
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
  for (const auto& c : cases) {
    const auto parsed = parse_u32(c.text);
    EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
    if (!c.value) {
      EXPECT_EQ(parsed.error, c.error) << '"' << c.text << '"';
    }
  }
  EXPECT_EQ(parse_u16("+65535").value, 65535);
  EXPECT_EQ(parse_u16("65536").error, NumberError::TooLarge);
  EXPECT_EQ(parse_u64("18446744073709551615").value, std::numeric_limits<std::uint64_t>::max());
}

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
  for (const char* nan : {"nan", "NaN", "NAN", "+nan", "-nAn"}) {
    const auto parsed = parse_f32(nan);
    ASSERT_TRUE(parsed.value) << nan;
    EXPECT_TRUE(std::isnan(*parsed.value)) << nan;
  }
  for (const char* bad : {"", " 1", "1 ", "0x10", "1e", "e5", ".", "+", "nan(1)", "infin", "1,5", "+-1",
                          "--1", "1.5f", "1e+", "in f"}) {
    const auto parsed = parse_f32(bad);
    EXPECT_FALSE(parsed.value) << '"' << bad << '"';
    EXPECT_EQ(parsed.error, NumberError::InvalidFloat) << '"' << bad << '"';
  }
}

TEST(EnvReaders, DefaultsWhenUnsetOrNotUtf8AndStopNamingTheVariable) {
  EXPECT_EQ(env_u32(env(), "X", 7), 7u);
  EXPECT_EQ(env_u32(env({{"X", test::kNotUtf8}}), "X", 7), 7u);
  EXPECT_EQ(env_u32(env({{"X", "+9"}}), "X", 7), 9u);
  EXPECT_EQ(stop_text([] {
              env_u32(env({{"X", ""}}), "X", 7);
            }),
            "X has an invalid value \"\": cannot parse integer from empty string");
  EXPECT_EQ(stop_text([] {
              env_u32(env({{"X", "-4"}}), "X", 7);
            }),
            "X has an invalid value \"-4\": invalid digit found in string");
  EXPECT_EQ(env_f32(env(), "Y", 0.5F), 0.5F);
  EXPECT_EQ(env_f32(env({{"Y", test::kNotUtf8}}), "Y", 0.5F), 0.5F);
  EXPECT_EQ(env_f32(env({{"Y", "-INF"}}), "Y", 0.5F), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(stop_text([] {
              env_f32(env({{"Y", "0,2"}}), "Y", 0.5F);
            }),
            "Y has an invalid value \"0,2\": invalid float literal");
}

TEST(EnvReaders, RequiredTextMustBeSetAndUtf8) {
  EXPECT_EQ(required_env(env({{"POPLAR_SDK_ENABLED", "/opt/sdk"}}), "POPLAR_SDK_ENABLED"), "/opt/sdk");
  EXPECT_EQ(required_env(env({{"IPU_CONFIG", ""}}), "IPU_CONFIG"), "");
  EXPECT_EQ(stop_text([] { required_env(env(), "IPU_CONFIG"); }), "IPU_CONFIG must be set");
  EXPECT_EQ(stop_text([] {
              required_env(env({{"IPU_CONFIG", test::kNotUtf8}}), "IPU_CONFIG");
            }),
            "IPU_CONFIG must be set");
}

TEST(Environment, Utf8ValidityAndUnicodeTrim) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x80\x83\xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
  // Blanks, tabs, no-break space and em space go; a zero-width space is not white space.
  EXPECT_EQ(trim_unicode_space(" \t\xc2\xa0interleaved\xe2\x80\x83\n"), "interleaved");
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(trim_unicode_space("  "), "");
  const auto e = env({{"RAW", test::kNotUtf8}, {"EMPTY", ""}});
  EXPECT_TRUE(e.is_set("RAW"));
  EXPECT_TRUE(e.is_set("EMPTY"));
  EXPECT_FALSE(e.text("RAW"));
  EXPECT_EQ(e.path("RAW")->native(), test::kNotUtf8);
  EXPECT_FALSE(e.is_set("UNSET"));
}

}  // namespace
}  // namespace marwen

// Reading the host run options from an injected environment.
#include <gtest/gtest.h>

#include <map>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_runner/host_run_options.hpp"

namespace ipu_runtime {
namespace {

// A lookup over a private copy of the map; a name missing from it reads as unset.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Returns the error display text for one value of X, or "no error".
std::string number_error(const std::string& value) {
  try {
    optional_environment_number("X", environment({{"X", value}}));
  } catch (const RuntimeError& error) {
    return error.display();
  }
  return "no error";
}

TEST(EnvironmentNumber, ReadsDecimalAndHexadecimal) {
  // Accepted forms include an optional leading '+', a lowercase 0x prefix with hex digits in
  // either case, a '+' right after 0x, leading zeros, and the full unsigned 64-bit range.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {{"0", 0},
                                                                    {"42", 42},
                                                                    {"+7", 7},
                                                                    {"0x10", 16},
                                                                    {"0xfF", 255},
                                                                    {"0x+1", 1},
                                                                    {"18446744073709551615", UINT64_MAX},
                                                                    {"0xffffffffffffffff", UINT64_MAX},
                                                                    {"007", 7},
                                                                    {"0", 0}};
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(optional_environment_number("X", environment({{"X", text}})), value) << text;
  }
  // An unset variable gives nullopt, not an error.
  EXPECT_EQ(optional_environment_number("X", environment({})), std::nullopt);
}

TEST(EnvironmentNumber, RefusesWhatDoesNotRead) {
  // A value with no digits left after the sign or prefix is reported as an empty string. An
  // uppercase 0X prefix, a minus sign, letters and leading whitespace are invalid digits.
  EXPECT_EQ(number_error(""), "invalid X value \"\": cannot parse integer from empty string");
  EXPECT_EQ(number_error("0x"), "invalid X value \"0x\": cannot parse integer from empty string");
  EXPECT_EQ(number_error("+"), "invalid X value \"+\": cannot parse integer from empty string");
  EXPECT_EQ(number_error("-5"), "invalid X value \"-5\": invalid digit found in string");
  EXPECT_EQ(number_error("12a"), "invalid X value \"12a\": invalid digit found in string");
  EXPECT_EQ(number_error("0X10"), "invalid X value \"0X10\": invalid digit found in string");
  EXPECT_EQ(number_error(" 1"), "invalid X value \" 1\": invalid digit found in string");
  // The message quotes the value in escaped form, so a quote becomes \" and a newline becomes \n.
  EXPECT_EQ(number_error("a\"b\n"), "invalid X value \"a\\\"b\\n\": invalid digit found in string");
  // One past UINT64_MAX overflows the same way in decimal and in hexadecimal.
  EXPECT_EQ(number_error("18446744073709551616"),
            "invalid X value \"18446744073709551616\": number too large to fit in target type");
  EXPECT_EQ(number_error("0x10000000000000000"),
            "invalid X value \"0x10000000000000000\": number too large to fit in target type");
  // Bytes that are not valid UTF-8, even a cut-off two-byte sequence, fail before parsing with a
  // text naming only the variable. Valid UTF-8 such as "é" reaches the digit check.
  EXPECT_EQ(number_error("\xff"), "X is not valid UTF-8");
  EXPECT_EQ(number_error("\xc3"), "X is not valid UTF-8");
  EXPECT_EQ(number_error("\xc3\xa9"), "invalid X value \"é\": invalid digit found in string");
}

TEST(HostRunOptions, JitterFromTheEnvironment) {
  EXPECT_EQ(HostRunOptions::from_environment(environment({})).jitter, std::nullopt);
  // The seed is not read while the maximum is unset.
  EXPECT_EQ(HostRunOptions::from_environment(environment({{std::string(kJitterSeedVariable), "bad"}})).jitter,
            std::nullopt);
  // Both variables set gives seed 99, with the maximum 0x10 read as 16.
  const auto set = HostRunOptions::from_environment(
      environment({{std::string(kJitterMaxVariable), "0x10"}, {std::string(kJitterSeedVariable), "99"}}));
  EXPECT_EQ(set.jitter, (HostWriteJitterSetting{99, 16}));
  // A maximum alone, even 0, enables the setting with no seed variable.
  const auto drawn = HostRunOptions::from_environment(environment({{std::string(kJitterMaxVariable), "0"}}));
  ASSERT_TRUE(drawn.jitter.has_value());
  EXPECT_EQ(drawn.jitter->max_delay_us, 0u);
  // Once the maximum is set, a bad seed throws, and the message names the seed variable.
  try {
    HostRunOptions::from_environment(
        environment({{std::string(kJitterMaxVariable), "5"}, {std::string(kJitterSeedVariable), "-5"}}));
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.display(),
              "invalid IPU_HOST_WRITE_JITTER_SEED value \"-5\": invalid digit found in string");
  }
}

}  // namespace
}  // namespace ipu_runtime

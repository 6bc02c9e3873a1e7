/*
 * Checks the environment readers. Numeric variables fall back to their default when unset or not
 * UTF-8; otherwise they either parse or stop with a message naming the variable, its quoted value
 * and the parse reason. Required text must be set and UTF-8. The environment view trims Unicode
 * white space and still reaches raw values that are not UTF-8. Each case builds its own
 * environment with test::env, so no process variable is touched, and stop_text returns the stop
 * message of a call that must fail.
 */
#include "marwen/env_readers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "run_test_support.hpp"

namespace marwen {
namespace {

using test::env;
using test::stop_text;

TEST(EnvReaders, DefaultsWhenUnsetOrNotUtf8AndStopNamingTheVariable) {
  EXPECT_EQ(env_u32(env(), "X", 7), 7u);
  EXPECT_EQ(env_u32(env({{"X", test::kNotUtf8}}), "X", 7), 7u);
  // A leading plus sign is accepted, so "+9" reads as 9; a leading minus is not, as the "-4" case
  // below shows.
  EXPECT_EQ(env_u32(env({{"X", "+9"}}), "X", 7), 9u);
  // An empty value counts as set, so it is parsed rather than defaulted, and the parse stops.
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
  // A signed, upper-case infinity parses to negative infinity instead of stopping.
  EXPECT_EQ(env_f32(env({{"Y", "-INF"}}), "Y", 0.5F), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(stop_text([] {
              // A decimal comma is rejected.
              env_f32(env({{"Y", "0,2"}}), "Y", 0.5F);
            }),
            "Y has an invalid value \"0,2\": invalid float literal");
}

TEST(EnvReaders, RequiredTextMustBeSetAndUtf8) {
  EXPECT_EQ(required_env(env({{"POPLAR_SDK_ENABLED", "/opt/sdk"}}), "POPLAR_SDK_ENABLED"), "/opt/sdk");
  // Set but empty is still set, and the empty string comes back unchanged.
  EXPECT_EQ(required_env(env({{"IPU_CONFIG", ""}}), "IPU_CONFIG"), "");
  EXPECT_EQ(stop_text([] { required_env(env(), "IPU_CONFIG"); }), "IPU_CONFIG must be set");
  // A value that is not UTF-8 stops with the same message as an unset one.
  EXPECT_EQ(stop_text([] {
              required_env(env({{"IPU_CONFIG", test::kNotUtf8}}), "IPU_CONFIG");
            }),
            "IPU_CONFIG must be set");
}

TEST(Environment, UnicodeTrimAndRawValues) {
  // Blanks, tabs, no-break space and em space go; a zero-width space is not white space.
  EXPECT_EQ(trim_unicode_space(" \t\xc2\xa0interleaved\xe2\x80\x83\n"), "interleaved");
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // Text that is all blanks trims to the empty string.
  EXPECT_EQ(trim_unicode_space("  "), "");
  const auto e = env({{"RAW", test::kNotUtf8}, {"EMPTY", ""}});
  EXPECT_TRUE(e.is_set("RAW"));
  EXPECT_TRUE(e.is_set("EMPTY"));
  // text() gives nothing for a value that is not UTF-8, while path() still returns its raw bytes.
  EXPECT_FALSE(e.text("RAW"));
  EXPECT_EQ(e.path("RAW")->native(), test::kNotUtf8);
  EXPECT_FALSE(e.is_set("UNSET"));
}

}  // namespace
}  // namespace marwen

/*
 * Tests how `read_log_settings` turns environment variables into a format, a colour flag and a
 * level filter, and how `init_tracing` installs that configuration. IPU_LOG_FORMAT selects JSON
 * only when it is exactly "json". NO_COLOR turns colour off only when it is non-empty.
 * SPDLOG_LEVEL falls back to info unless the whole value parses. A value that is not UTF-8 gets
 * the unset behaviour for the format and the level, yet counts as set for NO_COLOR.
 */
#include "marwen/logging.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_common::log::Format;
using ipu_common::log::Level;
using test::env;

// The match is case-sensitive and untrimmed, so "JSON" and "json " both give text.
TEST(LogSettings, FormatIsJsonOnlyForExactlyJson) {
  const struct {
    std::optional<std::string> value;
    Format format;
  } cases[] = {
      {std::nullopt, Format::Text}, {"json", Format::Json}, {"JSON", Format::Text},
      {"json ", Format::Text},      {"text", Format::Text}, {test::kNotUtf8, Format::Text},
  };
  for (const auto& c : cases) {
    test::Variables variables;
    if (c.value) variables["IPU_LOG_FORMAT"] = *c.value;
    // The value is streamed into the failure message so a failing case can be identified.
    EXPECT_EQ(read_log_settings(env(variables)).format, c.format) << c.value.value_or("<unset>");
  }
}

// An empty NO_COLOR counts as unset, while a non-UTF-8 value counts as set.
TEST(LogSettings, ColourUnlessNoColorIsNonEmpty) {
  EXPECT_TRUE(read_log_settings(env()).color);
  EXPECT_TRUE(read_log_settings(env({{"NO_COLOR", ""}})).color);
  EXPECT_FALSE(read_log_settings(env({{"NO_COLOR", "1"}})).color);
  EXPECT_FALSE(read_log_settings(env({{"NO_COLOR", test::kNotUtf8}})).color);
}

// "warn,marwen=debug" sets warn globally and debug for the marwen target. Warn stays enabled for
// marwen in every case, including the fallback.
TEST(LogSettings, FilterFromSpdlogLevelFallsBackToInfo) {
  const struct {
    std::optional<std::string> value;
    bool debug_marwen;
    bool info_marwen;
    bool info_compiler;
  } cases[] = {
      {std::nullopt, false, true, true},        {"debug", true, true, true},
      {"warn,marwen=debug", true, true, false}, {"loud", false, true, true},  // does not parse: info
      {"info,marwen=x", false, true, true},  // does not parse as a whole: info
      {test::kNotUtf8, false, true, true},
  };
  for (const auto& c : cases) {
    test::Variables variables;
    if (c.value) variables["SPDLOG_LEVEL"] = *c.value;
    const auto filter = read_log_settings(env(variables)).filter;
    const auto label = c.value.value_or("<unset>");
    EXPECT_EQ(filter.enabled(Level::Debug, "marwen"), c.debug_marwen) << label;
    EXPECT_EQ(filter.enabled(Level::Info, "marwen"), c.info_marwen) << label;
    EXPECT_EQ(filter.enabled(Level::Info, "ipu_compiler"), c.info_compiler) << label;
    EXPECT_TRUE(filter.enabled(Level::Warn, "marwen")) << label;
  }
}

TEST(InitTracing, InstallsJsonLinesOnStandardOutput) {
  testing::internal::CaptureStdout();
  // The unparsable level falls back to info, so the debug message below must not appear.
  init_tracing(env({{"IPU_LOG_FORMAT", "json"}, {"SPDLOG_LEVEL", "unparsable!"}}));
  ipu_common::log::debug("marwen", "hidden");
  ipu_common::log::info("marwen", "shown", {{"layers", 3}});
  const auto out = testing::internal::GetCapturedStdout();
  // This restores the plain text stdout logger before any assertion, so a failed ASSERT cannot
  // leave JSON logging on for later tests.
  ipu_common::log::configure_stdout(ipu_common::log::Filter{}, Format::Text, false);
  ASSERT_EQ(out.find("hidden"), std::string::npos);
  // Only the first captured line is parsed as one JSON object.
  const auto line = nlohmann::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(line["message"], "shown");
  EXPECT_EQ(line["target"], "marwen");
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["fields"]["layers"], 3);
}

}  // namespace
}  // namespace marwen

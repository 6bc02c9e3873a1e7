#include "ipu_common/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ipu_common::log {
namespace {

TEST(LogFilter, TargetLevelsApplyToModulesBelowAndLongestMatchWins) {
  auto filter = Filter::parse("info, ipu_compiler=debug, ipu_compiler::placement=warn");
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {Level::Info, "ipu_exchange", true},
      {Level::Debug, "ipu_exchange", false},
      {Level::Debug, "ipu_compiler", true},
      {Level::Trace, "ipu_compiler", false},
      {Level::Debug, "ipu_compiler::rowwise", true},
      {Level::Info, "ipu_compiler::placement", false},
      {Level::Warn, "ipu_compiler::placement", true},
      {Level::Debug, "ipu_compiler_extra", false},  // a name prefix is not a module prefix
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << c.target << " " << level_name(c.level);
  }
  EXPECT_FALSE(Filter::parse("off").enabled(Level::Warn, "x"));
  EXPECT_TRUE(Filter{}.enabled(Level::Info, "x"));
  EXPECT_FALSE(Filter{}.enabled(Level::Debug, "x"));
  EXPECT_THROW(Filter::parse("loud"), std::invalid_argument);
}

TEST(LogRender, TextAndJsonLinesCarryTargetMessageAndFields) {
  Event e{Level::Debug, "ipu_exchange", "plan built", {{"tiles", 3}, {"bytes", 16u}, {"name", "x y"}, {"ok", true}}};
  EXPECT_EQ(render(e, Format::Text, false, false), "DEBUG ipu_exchange: plan built tiles=3 bytes=16 name=x y ok=true");
  auto json = nlohmann::json::parse(render(e, Format::Json, false, false));
  EXPECT_EQ(json["level"], "DEBUG");
  EXPECT_EQ(json["target"], "ipu_exchange");
  EXPECT_EQ(json["message"], "plan built");
  EXPECT_EQ(json["fields"]["tiles"], 3);
  EXPECT_EQ(json["fields"]["name"], "x y");
  auto timed = nlohmann::json::parse(render(e, Format::Json, false, true));
  EXPECT_TRUE(timed.contains("timestamp"));
  EXPECT_FALSE(json.contains("file"));
}

TEST(LogRender, EventsCarryTheirSourceLocation) {
  ScopedCapture capture;
  const auto line = std::source_location::current().line() + 1;
  info("ipu_compiler::placement", "located");
  const auto events = capture.find("located");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].file, "libs/ipu-common/tests/log_test.cpp");
  EXPECT_EQ(events[0].line, line);
  auto json = nlohmann::json::parse(render(events[0], Format::Json, false, false));
  EXPECT_EQ(json["line"], line);
  EXPECT_EQ(json["file"], events[0].file);
}

TEST(LogCapture, CapturesEventsThroughItsOwnFilterUntilDestroyed) {
  {
    ScopedCapture capture(Filter::parse("warn,ipu_compiler=debug"));
    debug("ipu_compiler", "kept", {{"n", 1}});
    debug("ipu_exchange", "dropped");
    warn("ipu_exchange", "kept too");
    ASSERT_EQ(capture.events().size(), 2u);
    auto kept = capture.find("kept");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(*kept[0].field("n")), 1);
    EXPECT_EQ(kept[0].field("missing"), nullptr);
  }
  EXPECT_FALSE(enabled(Level::Debug, "ipu_compiler"));
}

}  // namespace
}  // namespace ipu_common::log

/*
 * Exercises the logging library: filter parsing and matching by target module path, rendering
 * events as text and as JSON lines, source locations, and nested spans. ScopedCapture collects the
 * events emitted while it lives, which the later tests inspect. Its own filter applies only until
 * it is destroyed.
 */
#include "ipu_common/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace ipu_common::log {
namespace {

TEST(LogFilter, TargetLevelsApplyToModulesBelowAndLongestMatchWins) {
  // Sets a default of info, debug for ipu_compiler, and warn for its placement submodule.
  auto filter = Filter::parse("info, ipu_compiler=debug, ipu_compiler::placement=warn");
  // ipu_compiler::rowwise inherits debug from ipu_compiler, while placement's longer match lowers
  // it to warn.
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
  // A default Filter enables info and above but not debug.
  EXPECT_TRUE(Filter{}.enabled(Level::Info, "x"));
  EXPECT_FALSE(Filter{}.enabled(Level::Debug, "x"));
  // An unknown level word throws instead of falling back to a default.
  EXPECT_THROW(Filter::parse("loud"), std::invalid_argument);
}

TEST(LogRender, TextAndJsonLinesCarryTargetMessageAndFields) {
  Event e{Level::Debug,
          "ipu_exchange",
          "plan built",
          {{"tiles", 3}, {"bytes", 16u}, {"name", "x y"}, {"ok", true}}};
  // Text form is level, target, message, then each field as key=value in the given order; strings
  // are unquoted even when they contain spaces.
  EXPECT_EQ(render(e, Format::Text, false, false),
            "DEBUG ipu_exchange: plan built tiles=3 bytes=16 name=x y ok=true");
  auto json = nlohmann::json::parse(render(e, Format::Json, false, false));
  EXPECT_EQ(json["level"], "DEBUG");
  EXPECT_EQ(json["target"], "ipu_exchange");
  EXPECT_EQ(json["message"], "plan built");
  EXPECT_EQ(json["fields"]["tiles"], 3);
  EXPECT_EQ(json["fields"]["name"], "x y");
  auto timed = nlohmann::json::parse(render(e, Format::Json, false, true));
  EXPECT_TRUE(timed.contains("timestamp"));
  // No "file" key appears because this event was built directly, without a source location.
  EXPECT_FALSE(json.contains("file"));
}

TEST(LogRender, EventsCarryTheirSourceLocation) {
  ScopedCapture capture;
  // The expected line is the next one, where the info call records its location.
  const auto line = std::source_location::current().line() + 1;
  info("ipu_compiler::placement", "located");
  const auto events = capture.find("located");
  ASSERT_EQ(events.size(), 1u);
  // The file is recorded relative to the repository root, not as a full path.
  EXPECT_EQ(events[0].file, "libs/ipu-common/tests/log_test.cpp");
  EXPECT_EQ(events[0].line, line);
  auto json = nlohmann::json::parse(render(events[0], Format::Json, false, false));
  EXPECT_EQ(json["line"], line);
  EXPECT_EQ(json["file"], events[0].file);
}

TEST(LogSpan, EventsInsideNestedSpansCarryTheirNamesAndFieldsUntilTheyClose) {
  ScopedCapture capture;
  {
    // A span stays on the event stack from construction until its destructor at the end of the
    // block.
    Span outer("siglip_encoder_layer", {{"layer", std::uint64_t{7}}});
    info("ipu_runtime::siglip", "in outer");
    {
      Span inner("stage", {{"name", "qkv"}, {"rows", 16}});
      info("ipu_runtime::siglip", "in inner");
    }
    info("ipu_runtime::siglip", "outer again");
  }
  info("ipu_runtime::siglip", "outside");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].name, "siglip_encoder_layer");
  ASSERT_EQ(events[1].spans.size(), 2u);
  EXPECT_EQ(events[1].spans[1].name, "stage");
  EXPECT_EQ(events[2].spans.size(), 1u);
  EXPECT_TRUE(events[3].spans.empty());

  // The span chain is written outermost first, joined by ':', each with its fields in braces; the
  // level is padded to five characters.
  EXPECT_EQ(render(events[1], Format::Text, false, false),
            " INFO siglip_encoder_layer{layer=7}:stage{name=qkv rows=16}: ipu_runtime::siglip: in inner");
  EXPECT_EQ(render(events[3], Format::Text, false, false), " INFO ipu_runtime::siglip: outside");
  auto json = nlohmann::json::parse(render(events[1], Format::Json, false, false));
  // JSON puts the innermost span under "span" and the whole chain, outermost first, under "spans";
  // with no spans open the key is omitted.
  EXPECT_EQ(json["span"]["name"], "stage");
  EXPECT_EQ(json["span"]["fields"]["rows"], 16);
  EXPECT_EQ(json["spans"][0]["name"], "siglip_encoder_layer");
  EXPECT_EQ(json["spans"][0]["fields"]["layer"], 7);
  EXPECT_FALSE(nlohmann::json::parse(render(events[3], Format::Json, false, false)).contains("spans"));
}

TEST(LogSpan, ClosesWhenItsScopeIsLeftByAnException) {
  ScopedCapture capture;
  try {
    Span span("failing", {});
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  info("t", "after");
  // The span's destructor runs during unwinding, so later events carry no span.
  EXPECT_TRUE(capture.find("after").at(0).spans.empty());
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
    // field returns a pointer to the value variant, or null when the key is absent; an int literal
    // is stored as int64.
    EXPECT_EQ(std::get<std::int64_t>(*kept[0].field("n")), 1);
    EXPECT_EQ(kept[0].field("missing"), nullptr);
  }
  // Once the capture is gone, the global filter no longer enables debug for ipu_compiler.
  EXPECT_FALSE(enabled(Level::Debug, "ipu_compiler"));
}

}  // namespace
}  // namespace ipu_common::log

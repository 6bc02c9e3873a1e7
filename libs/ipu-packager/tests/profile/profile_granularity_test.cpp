/*
 * Tests `ProfileGranularity::from_environment` through an injected lookup in place of the process
 * environment. It accepts the four texts graph, region, phase and step, and falls back to phase
 * when `IPU_PROFILE_GRANULARITY` is unset or not UTF-8. Any `IPU_PROFILE_AGGREGATE` forces graph.
 * Any other granularity text throws a message-kind RuntimeError that quotes it in escaped form.
 * The last test checks that `name()` of each value parses back to the same value.
 */
#include "ipu_runtime/profile/profile_granularity.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// The map is captured by value, so the lookup stays valid after the caller's map is gone. A name
// not in the map yields nullopt, which the parser treats as an unset variable.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProfileGranularityTest, ReadsTheFourTextsAndDefaultsToPhase) {
  const std::vector<std::pair<std::map<std::string, std::string>, ProfileGranularity::Value>> cases = {
      {{}, ProfileGranularity::Phase},
      {{{"IPU_PROFILE_GRANULARITY", "graph"}}, ProfileGranularity::Graph},
      {{{"IPU_PROFILE_GRANULARITY", "region"}}, ProfileGranularity::Region},
      {{{"IPU_PROFILE_GRANULARITY", "phase"}}, ProfileGranularity::Phase},
      {{{"IPU_PROFILE_GRANULARITY", "step"}}, ProfileGranularity::Step},
      // Text that is not UTF-8 reads as unset.
      {{{"IPU_PROFILE_GRANULARITY", "st\xffp"}}, ProfileGranularity::Phase},
      {{{"IPU_PROFILE_GRANULARITY", "\xed\xa0\x80"}}, ProfileGranularity::Phase},
      // Aggregation wins whatever its value and whatever the granularity says.
      {{{"IPU_PROFILE_AGGREGATE", ""}, {"IPU_PROFILE_GRANULARITY", "bogus"}}, ProfileGranularity::Graph},
      {{{"IPU_PROFILE_AGGREGATE", "\xff"}, {"IPU_PROFILE_GRANULARITY", "step"}}, ProfileGranularity::Graph},
  };
  // The failure label is the value of the greatest key. When both variables are set,
  // `IPU_PROFILE_AGGREGATE` sorts before `IPU_PROFILE_GRANULARITY`, so the label shows the
  // granularity text.
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(ProfileGranularity::from_environment(environment(values)), expected)
        << (values.empty() ? "" : values.rbegin()->second);
  }
}

TEST(ProfileGranularityTest, RejectsOtherTextsWithTheDebugForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Step", R"(got "Step")"},
      {"", R"(got "")"},
      {" phase", R"(got " phase")"},
      {"a\"b\n", R"(got "a\"b\n")"},
      {"r\xc3\xa9gion", "got \"r\xc3\xa9gion\""},
  };
  // Each text must throw; reaching `ADD_FAILURE` means it was accepted. The expected messages show
  // quotes and newlines escaped with backslashes, while the bytes of the last case appear as
  // given.
  for (const auto& [text, shown] : cases) {
    try {
      ProfileGranularity::from_environment(environment({{"IPU_PROFILE_GRANULARITY", text}}));
      ADD_FAILURE() << "accepted " << text;
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.kind(), RuntimeError::Kind::Message);
      EXPECT_EQ(std::string(error.what()),
                "IPU_PROFILE_GRANULARITY must be graph, region, phase, or step; " + shown);
    }
  }
}

// Round trip: `name()` of each of the four values must parse back to an equal granularity, tying
// the printed names to the accepted texts.
TEST(ProfileGranularityTest, NamesMatchTheEnvironmentTexts) {
  for (auto value : {ProfileGranularity::Graph, ProfileGranularity::Region, ProfileGranularity::Phase,
                     ProfileGranularity::Step}) {
    const ProfileGranularity granularity(value);
    EXPECT_EQ(ProfileGranularity::from_environment(
                  environment({{"IPU_PROFILE_GRANULARITY", std::string(granularity.name())}})),
              granularity);
  }
}

}  // namespace
}  // namespace ipu_runtime

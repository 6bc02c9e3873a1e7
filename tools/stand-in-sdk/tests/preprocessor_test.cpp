/*
 * GoogleTest cases for Preprocessor::run and evaluate_condition. They check branch choice in
 * nested conditionals, object-like macro expansion and where its recursion stops, comment removal
 * with line numbers kept, the line and message of each refused source, and the arithmetic and
 * precedence of #if expressions.
 */
#include "stand_in_sdk/preprocessor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace stand_in_sdk {
namespace {

using ::testing::ElementsAre;

// run keeps one entry per source line, with blanks for directives and skipped text; this keeps
// only lines holding a character other than a blank or tab.
std::vector<std::string> non_empty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.find_first_not_of(" \t") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(Preprocessor, ConditionalsPickTheRightBranches) {
  Preprocessor p;
  p.define_from_command_line("ROWS=24");
  p.define_from_command_line("SINGLE");
  const std::string source =
      "#ifdef SINGLE\n"
      "single\n"
      "#else\n"
      "both\n"
      "#endif\n"
      "#ifndef MISSING\n"
      "  #if ROWS > 32\n"
      "big\n"
      "  #elif ROWS == 24 && defined(SINGLE) && !defined MISSING\n"
      "exact\n"
      "  #elif 1\n"
      "later\n"
      "  #endif\n"
      "#endif\n"
      "#if 0\n"
      "#if 1 / 0\n"  // never evaluated: the enclosing branch is skipped
      "#error hidden\n"
      "#endif\n"
      "#endif\n";
  // ROWS is 24, so "#if ROWS > 32" fails and the first #elif is taken. "#elif 1" is then never
  // evaluated because a branch was already taken.
  EXPECT_THAT(non_empty(p.run(source)), ElementsAre("single", "exact"));
}

TEST(Preprocessor, ExpandsObjectLikeMacrosButNotIntoThemselves) {
  Preprocessor p;
  p.define_from_command_line("Pack=PackQ24");
  p.define_from_command_line("__runCodelet_Pack=__runCodelet_PackQ24");
  p.define_from_command_line("SELF=SELF_x");
  p.define_from_command_line("LOOP_A=LOOP_B");
  p.define_from_command_line("LOOP_B=LOOP_A");
  p.define_from_command_line("F(x)=x");
  const std::string source =
      "#define INDIRECT Pack\n"
      "class INDIRECT : Pack_more \"Pack\" 0xPack\n"
      "call __runCodelet_Pack\n"
      "SELF LOOP_A F(1)\n"
      "#undef INDIRECT\n"
      "INDIRECT\n";
  // INDIRECT goes to Pack and then PackQ24, while Pack_more, the quoted "Pack" and the digit-led
  // 0xPack stay. LOOP_A goes to LOOP_B and back, then stops. F(1) is function-like, and after
  // #undef INDIRECT is left as written.
  EXPECT_THAT(non_empty(p.run(source)),
              ElementsAre("class PackQ24 : Pack_more \"Pack\" 0xPack", "call __runCodelet_PackQ24",
                          "SELF_x LOOP_A F(1)", "INDIRECT"));
}

TEST(Preprocessor, CommentsAndContinuationsKeepLineNumbers) {
  Preprocessor p;
  const std::vector<std::string> lines = p.run(
      "a // b\n"
      "/* one\n"
      "   two */ c \"// kept\"\n"
      "#define LONG \\\n"
      "  value\n"
      "LONG\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "a ");
  EXPECT_EQ(lines[2], " c \"// kept\"");
  EXPECT_EQ(lines[5], "value");
  // A backslash before the final newline is dropped, and a source without a newline still gives
  // its one line.
  EXPECT_THAT(p.run("last \\\n"), ElementsAre("last "));
  EXPECT_THAT(p.run("no newline"), ElementsAre("no newline"));
}

TEST(Preprocessor, RefusedSourcesNameTheirLine) {
  struct Case {
    std::string source;
    std::size_t line;
    std::string message;
  };
  const Case cases[] = {
      {"ok\n#error stop here\n", 2, "#error stop here"},
      {"#if 1\n", 1, "unterminated #if"},
      {"#endif\n", 1, "#endif without #if"},
      {"\n\n#if 3 +\n#endif\n", 3, "invalid #if expression \"3 +\": expected a value"},
      {"#if 4 / (2 - 2)\n#endif\n", 1, "invalid #if expression \"4 / (2 - 2)\": division by zero"},
  };
  for (const Case& c : cases) {
    Preprocessor p;
    try {
      p.run(c.source);
      ADD_FAILURE() << c.source;
    } catch (const SourceError& error) {
      EXPECT_EQ(error.line(), c.line) << c.source;
      EXPECT_EQ(error.what(), c.message) << c.source;
    }
  }
  // Command-line names that start with a digit or run on past the identifier are refused.
  EXPECT_THROW(Preprocessor().define_from_command_line("1X=2"), SourceError);
  EXPECT_THROW(Preprocessor().define_from_command_line("A-B"), SourceError);
}

TEST(EvaluateCondition, ArithmeticAndPrecedence) {
  // "0x10 | 010" is 16 | 8, so octal literals are expected, and "7 % 4 << 2" is 3 << 2 because %
  // binds tighter. A value of -1 marks an expression that must throw.
  const std::pair<std::string, long long> cases[] = {
      {"1 + 2 * 3", 7}, {"(1 + 2) * 3", 9}, {"0x10 | 010", 24}, {"7 % 4 << 2", 12},
      {"-3 < 2", 1},    {"!0 && ~0", 1},    {"1 ? 5 : 6", 5},   {"0 ? 5 : 6", 6},
      {"unknown", 0},   {"24u == 24L", 1},  {"2 > 1 == 1", 1},  {"1 || 1 / 0 ", -1},
  };
  for (const auto& [text, value] : cases) {
    if (value < 0) {
      EXPECT_THROW(evaluate_condition(text), std::invalid_argument) << text;  // both sides are evaluated
    } else {
      EXPECT_EQ(evaluate_condition(text), value) << text;
    }
  }
  EXPECT_THROW(evaluate_condition("1 $ 2"), std::invalid_argument);
  EXPECT_THROW(evaluate_condition("(1"), std::invalid_argument);
  // The literal is too large for long long.
  EXPECT_THROW(evaluate_condition("99999999999999999999"), std::invalid_argument);
}

}  // namespace
}  // namespace stand_in_sdk

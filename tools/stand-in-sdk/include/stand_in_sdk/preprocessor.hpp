// Preprocessor of the stand-in tile compiler: the small part of the C
// preprocessor that decides which global symbols a codelet source declares.
// It removes comments, joins continued lines, keeps object-like definitions
// (from the command line and from #define), follows #if / #ifdef / #ifndef /
// #elif / #else / #endif, stops at #error, and expands object-like macros in
// the remaining lines. Function-like macros count as defined but are not
// expanded; #include and every other directive are ignored.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in_sdk {

// A source the stand-in compiler refuses, with the 1-based line where known.
class SourceError : public std::runtime_error {
 public:
  SourceError(std::size_t line, const std::string& message) : std::runtime_error(message), line_(line) {}
  std::size_t line() const noexcept { return line_; }

 private:
  std::size_t line_;
};

class Preprocessor {
 public:
  // Defines an object-like macro, replacing an earlier definition.
  void define(std::string name, std::string value);
  void undefine(std::string_view name);
  bool defined(std::string_view name) const;

  // Applies a "-DNAME", "-DNAME=VALUE" or "-UNAME" command-line argument
  // (without the two-character prefix when `definition` is the rest).
  void define_from_command_line(std::string_view definition);

  // The lines of the source after preprocessing, one per source line (lines
  // that are directives or lie in a skipped branch are empty). Throws
  // SourceError on #error, an unbalanced conditional or an unreadable #if.
  std::vector<std::string> run(std::string_view source);

  // Replaces every defined object-like macro in a line, again in its
  // replacement, but never a macro inside its own replacement.
  std::string expand(std::string_view line) const;

 private:
  struct Macro {
    std::string value;
    bool function_like = false;
  };

  std::string expand_guarded(std::string_view text, std::vector<std::string>& active) const;
  void directive(std::string_view text, std::size_t line);
  bool evaluate(std::string_view expression, std::size_t line) const;

  struct Branch {
    bool taking = false;    // the current branch is emitted
    bool taken = false;     // some branch of this conditional was taken
    bool parent_on = true;  // the enclosing text is emitted
    std::size_t line = 0;   // where the conditional opens
  };

  std::map<std::string, Macro, std::less<>> macros_;
  std::vector<Branch> branches_;

  bool emitting() const {
    return branches_.empty() || (branches_.back().taking && branches_.back().parent_on);
  }
};

// Evaluates the integer expression of an #if after macros were expanded and
// `defined` was replaced: decimal, octal and hexadecimal literals (suffixes u
// and l ignored), identifiers (0), parentheses, unary ! ~ - +, binary * / % +
// - << >> < <= > >= == != & ^ | && || and ?:. Throws std::invalid_argument on
// anything else or a division by zero.
long long evaluate_condition(std::string_view expression);

}  // namespace stand_in_sdk

// Comment removal, conditional directives and object-like macro expansion.
#include "stand_in_sdk/preprocessor.hpp"

#include <algorithm>
#include <cctype>

namespace stand_in_sdk {

namespace {

bool identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The identifier at the start of `text` (after blanks), or empty.
std::string_view leading_identifier(std::string_view text) {
  text = trim(text);
  if (text.empty() || !identifier_start(text.front())) return {};
  std::size_t end = 1;
  while (end < text.size() && identifier_char(text[end])) ++end;
  return text.substr(0, end);
}

// Index just past a quoted literal that opens at `i`.
std::size_t skip_literal(std::string_view text, std::size_t i) {
  const char quote = text[i++];
  while (i < text.size() && text[i] != quote && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
  return std::min(text.size(), i + 1);
}

// The source without comments (each replaced by one blank, newlines kept) and
// with backslash-continued lines joined; one entry per source line.
std::vector<std::string> logical_lines(std::string_view source) {
  std::string text;
  text.reserve(source.size());
  // First pass: copy the source while dropping comments. Later passes can then treat each newline
  // as the end of one source line.
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = skip_literal(source, i);
      text.append(source.substr(i, end - i));
      i = end;
    } else if (source.substr(i, 2) == "//") {
      while (i < source.size() && source[i] != '\n') ++i;
    } else if (source.substr(i, 2) == "/*") {
      const std::size_t end = source.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? source.size() : end + 2;
      text.push_back(' ');
      text.append(static_cast<std::size_t>(std::count(source.begin() + i, source.begin() + stop, '\n')),
                  '\n');
      i = stop;
    } else {
      text.push_back(c);
      ++i;
    }
  }
  // Second pass: split on newlines, strip a trailing carriage return and join lines that end in a
  // backslash.
  std::vector<std::string> lines;
  // Counts the physical lines folded into `current`. After the joined line is pushed, that many
  // empty entries follow so every later line keeps its index: "#define LONG \\\n  value\n" gives
  // "#define LONG   value" and then an empty entry.
  std::size_t pending_blank = 0;
  std::string current;
  std::size_t start = 0;
  // Runs at least once, so an empty source yields one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A backslash continues a line only when a newline follows it; on a final unterminated line it
    // stays as text.
    if (!line.empty() && line.back() == '\\' && end < text.size()) {
      current.append(line.substr(0, line.size() - 1));
      ++pending_blank;
    } else {
      current.append(line);
      lines.push_back(std::move(current));
      current.clear();
      lines.insert(lines.end(), pending_blank, std::string());
      pending_blank = 0;
    }
    // Stops at the end or when the newline is the last character, so a trailing newline adds no
    // empty entry.
    if (end == text.size() || end + 1 == text.size()) break;
    start = end + 1;
  }
  // For "last \\\n" the loop breaks with "last " still pending, so it is pushed here with one
  // blank fewer, because its final newline adds no entry.
  if (pending_blank > 0) {  // a continuation on the last line
    lines.push_back(std::move(current));
    lines.insert(lines.end(), pending_blank - 1, std::string());
  }
  return lines;
}

// Replaces "defined NAME" and "defined ( NAME )" with 1 or 0.
std::string replace_defined(std::string_view text, const Preprocessor& preprocessor) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Characters that cannot start an identifier, or that sit inside one such as the "x" of
    // "0x1f", are copied one by one. A run such as 0xdefined is never read as the word defined.
    if (!identifier_start(text[i]) || (i > 0 && identifier_char(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view word = leading_identifier(text.substr(i));
    if (word != "defined") {
      out.append(word);
      i += word.size();
      continue;
    }
    // Both "defined NAME" and "defined ( NAME )" are accepted with any blanks. leading_identifier
    // trims, so rest is trimmed again before the name's length is removed.
    std::string_view rest = trim(text.substr(i + word.size()));
    const bool parenthesised = !rest.empty() && rest.front() == '(';
    if (parenthesised) rest.remove_prefix(1);
    const std::string_view name = leading_identifier(rest);
    if (name.empty()) throw std::invalid_argument("'defined' without a macro name");
    rest = trim(rest);
    rest.remove_prefix(name.size());
    if (parenthesised) {
      rest = trim(rest);
      if (rest.empty() || rest.front() != ')') throw std::invalid_argument("'defined (' without ')'");
      rest.remove_prefix(1);
    }
    // The blanks keep the digit apart from nearby tokens. Because rest is a suffix view of text, i
    // resumes just after the operand: "defined(SINGLE) && X" continues at " && X".
    out.append(preprocessor.defined(name) ? " 1 " : " 0 ");
    i = text.size() - rest.size();
  }
  return out;
}

}  // namespace

// Sets the macro or replaces it; a later define of the same name overwrites the earlier body.
void Preprocessor::define(std::string name, std::string value) {
  macros_[std::move(name)] = Macro{std::move(value)};
}

void Preprocessor::undefine(std::string_view name) {
  // Removing a name that was never defined is not an error.
  if (auto found = macros_.find(name); found != macros_.end()) macros_.erase(found);
}

bool Preprocessor::defined(std::string_view name) const { return macros_.contains(name); }

void Preprocessor::define_from_command_line(std::string_view definition) {
  const std::size_t equals = definition.find('=');
  const std::string_view head = definition.substr(0, equals);
  const std::string value =
      equals == std::string_view::npos ? "1" : std::string(definition.substr(equals + 1));
  const std::string_view name = leading_identifier(head);
  const bool function_like = !name.empty() && head.size() > name.size() && head[name.size()] == '(';
  if (name.empty() || head.substr(0, name.size()) != name || (head.size() != name.size() && !function_like)) {
    throw SourceError(0, "macro names must be identifiers: \"" + std::string(definition) + "\"");
  }
  macros_[std::string(name)] = Macro{value, function_like};
}

std::string Preprocessor::expand(std::string_view line) const {
  std::vector<std::string> active;
  return expand_guarded(line, active);
}

// `active` holds the chain of macros being expanded, and a name in it is copied rather than
// expanded again. LOOP_A expands to LOOP_B, whose body LOOP_A is then active and stays as is. Each
// body is fully expanded before it is appended.
std::string Preprocessor::expand_guarded(std::string_view text, std::vector<std::string>& active) const {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = skip_literal(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else if (identifier_char(c)) {
      std::size_t end = i;
      while (end < text.size() && identifier_char(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      i = end;
      // A run of identifier characters is taken whole, so Pack_more never matches Pack. A run that
      // starts with a digit, such as 0xPack, is copied without lookup, as are function-like
      // macros.
      const auto macro = identifier_start(c) ? macros_.find(word) : macros_.end();
      if (macro == macros_.end() || macro->second.function_like ||
          std::find(active.begin(), active.end(), word) != active.end()) {
        out.append(word);
        continue;
      }
      // Pushed before the recursive call and popped after it, so only the current chain blocks a
      // name; the same macro may still expand later on the line.
      active.emplace_back(word);
      out.append(expand_guarded(macro->second.value, active));
      active.pop_back();
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool Preprocessor::evaluate(std::string_view expression, std::size_t line) const {
  try {
    // defined is resolved before expansion, so its operand is looked up rather than replaced by
    // its body. Any std::invalid_argument from these steps becomes a SourceError naming this line.
    return evaluate_condition(expand(replace_defined(expression, *this))) != 0;
  } catch (const std::invalid_argument& error) {
    throw SourceError(line,
                      "invalid #if expression \"" + std::string(trim(expression)) + "\": " + error.what());
  }
}

void Preprocessor::directive(std::string_view text, std::size_t line) {
  const std::string_view name = leading_identifier(text);
  std::string_view rest = trim(trim(text).substr(name.size()));
  // A condition is evaluated only when the enclosing text is emitted, so "#if 1 / 0" inside "#if
  // 0" never reaches the evaluator. A skipped opening still pushes a branch, so its #endif pops
  // the right one.
  if (name == "if" || name == "ifdef" || name == "ifndef") {
    const bool on = emitting();
    bool condition = false;
    if (on && name == "if") condition = evaluate(rest, line);
    if (on && name != "if") condition = defined(leading_identifier(rest)) == (name == "ifdef");
    branches_.push_back(Branch{condition, condition, on, line});
  } else if (name == "elif" || name == "else" || name == "endif") {
    if (branches_.empty()) throw SourceError(line, "#" + std::string(name) + " without #if");
    Branch& branch = branches_.back();
    if (name == "endif") {
      branches_.pop_back();
    } else if (name == "else") {
      // #else takes its branch only if no earlier one was taken, and marks the chain taken so that
      // a later #elif stays off.
      branch.taking = !branch.taken;
      branch.taken = true;
    } else {
      // The && order evaluates the expression only when the parent emits and no branch is taken
      // yet, so an #elif after a taken branch is never parsed.
      branch.taking = branch.parent_on && !branch.taken && evaluate(rest, line);
      branch.taken = branch.taken || branch.taking;
    }
  } else if (!emitting()) {
    // Other directives in skipped text are ignored; unknown directive names are ignored in emitted
    // text too.
    return;
  } else if (name == "define") {
    const std::string_view macro = leading_identifier(rest);
    if (macro.empty()) throw SourceError(line, "#define without a macro name");
    const std::string_view body = rest.substr(macro.size());
    // A '(' straight after the name marks a function-like macro and remains in the stored body.
    // "#define INDIRECT Pack" stores "Pack", and an empty body stores an empty value.
    const bool function_like = !body.empty() && body.front() == '(';
    macros_[std::string(macro)] = Macro{std::string(trim(body)), function_like};
  } else if (name == "undef") {
    undefine(leading_identifier(rest));
  } else if (name == "error") {
    throw SourceError(line, "#error " + std::string(rest));
  }
}

std::vector<std::string> Preprocessor::run(std::string_view source) {
  // Only the conditional stack is reset, so macros defined in one run remain for later runs on the
  // same object.
  branches_.clear();
  std::vector<std::string> lines = logical_lines(source);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view text = trim(lines[index]);
    if (!text.empty() && text.front() == '#') {
      // Line numbers are one-based and match the source because logical_lines keeps one entry per
      // physical line. Directive lines are returned empty.
      directive(text.substr(1), index + 1);
      lines[index].clear();
    } else {
      lines[index] = emitting() ? expand(lines[index]) : std::string();
    }
  }
  // The reported line is that of the innermost open conditional.
  if (!branches_.empty()) throw SourceError(branches_.back().line, "unterminated #if");
  return lines;
}

}  // namespace stand_in_sdk

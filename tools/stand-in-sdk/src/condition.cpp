// The integer expression of #if, by precedence climbing over a token list.
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand_in_sdk/preprocessor.hpp"

namespace stand_in_sdk {

namespace {

// An identifier that survives preprocessing becomes a Number token of value 0, so the parser
// treats it as a literal zero; `text` keeps the spelling for error messages.
struct Token {
  enum class Kind { Number, Operator, End } kind;
  long long value = 0;
  std::string text;
};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Strips any mix of u/U/l/L suffixes, then lets base 0 pick hex ("0x") or octal (leading 0). For
// example "0x10UL" becomes "0x10", which gives 16. "12ab" stops after 2 of 4 characters and is
// refused; a value too large for long long makes stoll throw out_of_range.
long long parse_number(std::string_view text) {
  std::string digits(text);
  while (!digits.empty() &&
         (digits.back() == 'u' || digits.back() == 'U' || digits.back() == 'l' || digits.back() == 'L')) {
    digits.pop_back();
  }
  std::size_t used = 0;
  const long long value = std::stoll(digits, &used, 0);
  if (used != digits.size()) throw std::invalid_argument("malformed number " + std::string(text));
  return value;
}

std::vector<Token> tokenize(std::string_view text) {
  static constexpr std::string_view kTwoCharacter[] = {"&&", "||", "==", "!=", "<=", ">=", "<<", ">>"};
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (identifier_char(c)) {
      std::size_t end = i;
      while (end < text.size() && identifier_char(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      const bool number = std::isdigit(static_cast<unsigned char>(c));
      tokens.push_back({Token::Kind::Number, number ? parse_number(word) : 0, std::string(word)});
      i = end;
    } else {
      std::string op(1, c);
      for (std::string_view two : kTwoCharacter) {
        if (text.substr(i, 2) == two) op = two;
      }
      // A lone character outside this set, such as a single '=', ends tokenizing with an error.
      if (op.size() == 1 && std::string_view("()!~-+*/%<>&^|?:").find(c) == std::string_view::npos) {
        throw std::invalid_argument("unexpected character '" + op + "'");
      }
      tokens.push_back({Token::Kind::Operator, 0, op});
      i += op.size();
    }
  }
  tokens.push_back({Token::Kind::End, 0, ""});
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  long long parse() {
    const long long value = conditional();
    if (peek().kind != Token::Kind::End) throw std::invalid_argument("unexpected '" + peek().text + "'");
    return value;
  }

 private:
  const Token& peek() const { return tokens_[position_]; }
  bool accept(std::string_view op) {
    if (peek().kind != Token::Kind::Operator || peek().text != op) return false;
    ++position_;
    return true;
  }
  void expect(std::string_view op) {
    if (!accept(op)) throw std::invalid_argument("expected '" + std::string(op) + "'");
  }

  // Recursing into conditional for both arms makes "?:" right-associative. Both arms are parsed
  // and evaluated, so an error such as division by zero in either arm throws, whatever the
  // condition's value.
  long long conditional() {
    const long long condition = binary(0);
    if (!accept("?")) return condition;
    const long long when_true = conditional();
    expect(":");
    const long long when_false = conditional();
    return condition != 0 ? when_true : when_false;
  }

  // A higher level binds tighter. -1 marks tokens that are not binary operators ("?", ":", ")"),
  // and binary() stops at them.
  static int precedence(std::string_view op) {
    static constexpr std::pair<std::string_view, int> kTable[] = {
        {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5}, {"==", 6}, {"!=", 6}, {"<", 7},  {"<=", 7},
        {">", 7},  {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9}, {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
    for (const auto& [name, level] : kTable) {
      if (name == op) return level;
    }
    return -1;
  }

  // Both operands are already evaluated here, so "1 || 1/0" still throws. +, - and * are done in
  // unsigned arithmetic so that they wrap instead of overflowing a signed value. Shift counts are
  // masked to 0..63, and comparisons yield 0 or 1.
  static long long apply(std::string_view op, long long a, long long b) {
    if ((op == "/" || op == "%") && b == 0) throw std::invalid_argument("division by zero");
    if (op == "||") return (a != 0 || b != 0) ? 1 : 0;
    if (op == "&&") return (a != 0 && b != 0) ? 1 : 0;
    if (op == "|") return a | b;
    if (op == "^") return a ^ b;
    if (op == "&") return a & b;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    if (op == "<<") return static_cast<long long>(static_cast<unsigned long long>(a) << (b & 63));
    if (op == ">>") return a >> (b & 63);
    if (op == "+")
      return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
    if (op == "-")
      return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
    if (op == "*")
      return static_cast<long long>(static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b));
    if (op == "/") return a / b;
    return a % b;
  }

  // Precedence climbing: the right operand only takes operators tighter than `level`, which makes
  // equal levels left-associative. For "8-3-2", binary(10) returns 3 and stops at the second "-",
  // so left becomes 5 and then 3.
  long long binary(int minimum) {
    long long left = unary();
    for (;;) {
      const Token& next = peek();
      const int level = next.kind == Token::Kind::Operator ? precedence(next.text) : -1;
      if (level < minimum || level < 0) return left;
      const std::string op = next.text;
      ++position_;
      const long long right = binary(level + 1);
      left = apply(op, left, right);
    }
  }

  long long unary() {
    if (accept("!")) return unary() == 0 ? 1 : 0;
    if (accept("~")) return ~unary();
    // Negation goes through unsigned arithmetic, so negating the smallest long long wraps rather
    // than overflowing.
    if (accept("-")) return static_cast<long long>(0ull - static_cast<unsigned long long>(unary()));
    if (accept("+")) return unary();
    if (accept("(")) {
      const long long value = conditional();
      expect(")");
      return value;
    }
    if (peek().kind != Token::Kind::Number) throw std::invalid_argument("expected a value");
    return tokens_[position_++].value;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace

// Rethrows stoll's out_of_range as invalid_argument, so callers see a single exception type for
// every bad expression.
long long evaluate_condition(std::string_view expression) {
  try {
    return Parser(tokenize(expression)).parse();
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("number out of range");
  }
}

}  // namespace stand_in_sdk

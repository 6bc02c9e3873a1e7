// Whole-text parsing of integers (decimal, or bare hexadecimal digits) and floats.
#include "ipu_common/numbers.hpp"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace ipu_common {

// Every enumerator has its own fixed text; the return after the switch only serves a value outside
// the enumerators, such as one made by a cast.
std::string_view number_error_text(NumberError error) noexcept {
  switch (error) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::TooLarge:
      return "number too large to fit in target type";
    case NumberError::TooSmall:
      return "number too small to fit in target type";
    case NumberError::InvalidFloat:
      return "invalid float literal";
  }
  return "invalid number";
}

namespace {

// Base 16 also accepts a–f in either case; any other base accepts only 0–9.
bool is_digit(char c, int base) noexcept {
  if (c >= '0' && c <= '9') return true;
  return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Returns true for empty text, so callers must reject emptiness themselves first.
bool all_digits(std::string_view text, int base = 10) noexcept {
  for (char c : text) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}

// One optional sign, then digits only; the digits are parsed by from_chars.
template <typename T>
Parsed<T> parse_integer(std::string_view text) noexcept {
  // A successful result also carries NumberError::Empty in its error field, so callers must test
  // the value, not the error.
  if (text.empty()) return {std::nullopt, NumberError::Empty};
  bool negative = false;
  // '-' is taken as a sign only for signed T. For an unsigned type, "-4" and "-0" keep their '-',
  // which then fails the digit check with InvalidDigit.
  if (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A lone sign such as "+" or "-" counts as an invalid digit, not as empty text.
    if (text.empty()) return {std::nullopt, NumberError::InvalidDigit};
  }
  // This check runs before from_chars, so a second sign ("++4", "+-1"), whitespace or an "0x"
  // prefix is rejected as InvalidDigit rather than partly parsed.
  if (!all_digits(text)) return {std::nullopt, NumberError::InvalidDigit};
  // The text is rebuilt because from_chars accepts a leading '-' but not '+'. A '+' is dropped
  // here, and a '-' is put back in front of the digits.
  std::string digits;
  if (negative) digits.push_back('-');
  digits.append(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow is split by sign: "-129" for int8 gives TooSmall, while "128" or "4294967296" for
  // uint32 gives TooLarge.
  if (ec == std::errc::result_out_of_range) {
    return {std::nullopt, negative ? NumberError::TooSmall : NumberError::TooLarge};
  }
  if (ec != std::errc() || end != digits.data() + digits.size())
    return {std::nullopt, NumberError::InvalidDigit};
  return {value, NumberError::Empty};
}

// Only text is folded to lower case, so word must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Counts ASCII decimal digits starting at pos; pos may equal the size, which gives 0.
std::size_t count_digits(std::string_view text, std::size_t pos) noexcept {
  std::size_t n = 0;
  while (pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') ++n;
  return n;
}

// Sign? (inf | infinity | nan | Digits ('.' Digits?)? | '.' Digits) (('e'|'E') Sign? Digits)?
bool is_float_literal(std::string_view text) noexcept {
  // The sign is stripped before the words are matched, so "+Inf" and "-infinity" pass, while "+-1"
  // leaves "-1", which has no leading digit or '.'.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan")) {
    return true;
  }
  // Traced: ".5" gives pos 0, then the '.' and one fraction digit make mantissa_digits 1 and pos
  // 2; "5." gives 1 and 2; "." alone gives 0 and is rejected below.
  std::size_t pos = count_digits(text, 0);
  std::size_t mantissa_digits = pos;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t fraction = count_digits(text, pos + 1);
    mantissa_digits += fraction;
    pos += 1 + fraction;
  }
  if (mantissa_digits == 0) return false;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent = count_digits(text, pos);
    // An exponent marker needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (exponent == 0) return false;
    pos += exponent;
  }
  // Any trailing character, such as the 'f' in "1.5f" or a space, leaves pos short of the end.
  return pos == text.size();
}

// The "C" locale is created once, on the first call, as a function-local static. Parsing then
// always uses '.' as the decimal point, whatever the process locale is.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// Each wrapper fixes the target type of parse_integer; only these four types are instantiated.
Parsed<std::uint16_t> parse_u16(std::string_view text) noexcept { return parse_integer<std::uint16_t>(text); }
Parsed<std::uint32_t> parse_u32(std::string_view text) noexcept { return parse_integer<std::uint32_t>(text); }
Parsed<std::uint64_t> parse_u64(std::string_view text) noexcept { return parse_integer<std::uint64_t>(text); }
Parsed<std::int8_t> parse_i8(std::string_view text) noexcept { return parse_integer<std::int8_t>(text); }

// Unlike parse_integer, no sign is accepted, and base 16 takes bare hex digits with no "0x".
// Because the digit check runs first, "99999999999999999999x" is InvalidDigit, not TooLarge.
Parsed<std::uint64_t> parse_u64_digits(std::string_view digits, int base) noexcept {
  if (digits.empty()) return {std::nullopt, NumberError::Empty};
  if (!all_digits(digits, base)) return {std::nullopt, NumberError::InvalidDigit};
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // With no sign possible, out of range is always TooLarge.
  if (ec == std::errc::result_out_of_range) return {std::nullopt, NumberError::TooLarge};
  if (ec != std::errc() || end != digits.data() + digits.size())
    return {std::nullopt, NumberError::InvalidDigit};
  return {value, NumberError::Empty};
}

Parsed<float> parse_f32(std::string_view text) noexcept {
  if (!is_float_literal(text)) return {std::nullopt, NumberError::InvalidFloat};
  // The grammar is checked; strtof in the C locale rounds to nearest and gives
  // infinity on overflow and zero or a subnormal on underflow.
  const std::string copy(text);
  // strtof_l needs a NUL-terminated string, hence the copy. The end pointer is not needed because
  // the whole text already matched the grammar.
  return {strtof_l(copy.c_str(), nullptr, c_locale()), NumberError::Empty};
}

}  // namespace ipu_common

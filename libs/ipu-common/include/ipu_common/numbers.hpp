// Parsing of the numbers in environment variables, with the one set of
// failure texts every reader shows. Integers are whole decimal texts: an
// optional sign ("+" for unsigned types, "+" or "-" for signed ones), then one
// or more digits 0-9 and nothing else. Floats follow the standard decimal
// grammar: an optional sign, digits with an optional fraction and exponent, or
// the words inf, infinity and nan in any case. Used by the run program's
// configuration readers and the host run options (whose numbers may also be
// hexadecimal: they parse the bare digits with parse_u64_digits).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ipu_common {

enum class NumberError : std::uint8_t {
  Empty,         // no digits at all
  InvalidDigit,  // a character that is not part of the grammar
  TooLarge,      // above the type's largest value
  TooSmall,      // below the type's smallest value (signed types)
  InvalidFloat,  // not a float of the grammar above
};

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in
// target type", "invalid float literal".
std::string_view number_error_text(NumberError error) noexcept;

// A parsed value, or the reason it did not parse.
template <typename T>
struct Parsed {
  std::optional<T> value;
  NumberError error = NumberError::Empty;  // meaningful only without a value
};

Parsed<std::uint16_t> parse_u16(std::string_view text) noexcept;
Parsed<std::uint32_t> parse_u32(std::string_view text) noexcept;
Parsed<std::uint64_t> parse_u64(std::string_view text) noexcept;
Parsed<std::int8_t> parse_i8(std::string_view text) noexcept;
Parsed<float> parse_f32(std::string_view text) noexcept;

// Bare digits of `base` (10 or 16, either case): no sign, no prefix. Empty when
// there are none, InvalidDigit at any other character, else TooLarge above
// the largest 64-bit value.
Parsed<std::uint64_t> parse_u64_digits(std::string_view digits, int base) noexcept;

}  // namespace ipu_common

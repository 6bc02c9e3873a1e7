// RuntimeError: the one exception type of the runtime component (code
// generator, host planner, packager, host runner). Kinds: Message (an English
// message, displayed exactly as written) and IntegerConversion (a count or
// index that does not fit a narrower field). Errors of lower components
// (exchange encoder, compiler, driver, linker) pass through the runtime
// unchanged as their own types.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_common/error.hpp"

namespace ipu_runtime {

// Display text of the integer-conversion error.
inline constexpr std::string_view kIntegerConversionMessage =
    "out of range integral type conversion attempted";

class RuntimeError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t { Message, IntegerConversion };

  // Displayed exactly as `text`.
  static RuntimeError message(std::string text);
  // "out of range integral type conversion attempted"
  static RuntimeError integer_conversion();

  Kind kind() const noexcept { return kind_; }

  // Message("text") or IntegerConversion.
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  RuntimeError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

  Kind kind_;
};

// Formats a message and throws it as a Message error.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw RuntimeError::message(fmt::format(format, std::forward<Args>(args)...));
}

// Narrows `value` to T, or throws the integer-conversion error.
template <std::integral T, std::integral U>
T narrow(U value) {
  if (!std::in_range<T>(value)) throw RuntimeError::integer_conversion();
  return static_cast<T>(value);
}

}  // namespace ipu_runtime

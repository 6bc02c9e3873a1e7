// RuntimeError: the one exception type of the runtime component (the model
// builder, the host data formats and, later, the packager and the host
// runner). It boxes an English message; errors of the compiler and of other
// lower components are not wrapped but pass through unchanged. A count or
// index that does not fit a narrower field fails with the integer-conversion
// kind, whose text is fixed.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "ipu_common/error.hpp"

namespace ipu_runtime {

class RuntimeError : public ipu_common::Error {
 public:
  enum class Kind { Message, IntegerConversion };

  // Display: the message itself.
  static RuntimeError message(std::string message);
  // Display "out of range integral type conversion attempted".
  static RuntimeError integer_conversion();

  Kind kind() const noexcept { return kind_; }

  // Message("text") or IntegerConversion.
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  RuntimeError(Kind kind, std::string display) : ipu_common::Error(std::move(display)), kind_(kind) {}

  Kind kind_;
};

// Formats a message and throws it as a RuntimeError.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw RuntimeError::message(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_runtime

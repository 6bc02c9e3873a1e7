/*
 * Builds DriverError values: each factory formats the display text handed to the base Error and
 * fills only the fields of its own kind, leaving the others empty. kind_name and debug give the
 * short name and a structured debug form, and the debug form nests a wrapped cause's own debug
 * text.
 */
#include "ipu_driver/error.hpp"

#include <fmt/format.h>

namespace ipu_driver {

DriverError::DriverError(Kind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

std::string os_error_text(int error_number) {
  // The message comes from std::system_category for the given number, followed by the number
  // itself in parentheses.
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

DriverError DriverError::io(std::string operation, int error_number) {
  // The display text is formatted before the operation string is moved into its field, so it still
  // sees the text.
  DriverError error(Kind::Io, fmt::format("{}: {}", operation, os_error_text(error_number)));
  error.operation_ = std::move(operation);
  // Keeping the number with the system category lets os_error().message() return the same text the
  // display shows before its suffix.
  error.os_error_ = std::error_code(error_number, std::system_category());
  return error;
}

DriverError DriverError::invalid(std::string message) {
  DriverError error(Kind::Invalid, fmt::format("invalid device data: {}", message));
  error.message_ = std::move(message);
  return error;
}

DriverError DriverError::timeout(std::string message) {
  DriverError error(Kind::Timeout, fmt::format("device timeout: {}", message));
  error.message_ = std::move(message);
  return error;
}

DriverError DriverError::package(std::shared_ptr<const ipu_common::Error> cause) {
  // The cause's display text is copied into this error's display when the error is made.
  DriverError error(Kind::Package, fmt::format("package error: {}", cause->display()));
  error.cause_ = std::move(cause);
  return error;
}

DriverError DriverError::elf(std::shared_ptr<const ipu_common::Error> cause) {
  DriverError error(Kind::Elf, fmt::format("ELF error: {}", cause->display()));
  error.cause_ = std::move(cause);
  return error;
}

std::string_view kind_name(DriverError::Kind kind) noexcept {
  using Kind = DriverError::Kind;
  switch (kind) {
    case Kind::Io:
      return "Io";
    case Kind::Elf:
      return "Elf";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Package:
      return "Package";
    case Kind::Invalid:
      return "Invalid";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string_view DriverError::kind_name() const noexcept { return ipu_driver::kind_name(kind_); }

std::string DriverError::debug() const {
  switch (kind_) {
    case Kind::Io:
      // Doubled braces are fmt escapes for literal braces; the strings are quoted through
      // debug_quote.
      return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                         ipu_common::debug_quote(operation_), os_error_.value(),
                         ipu_common::debug_quote(os_error_.message()));
    case Kind::Invalid:
    case Kind::Timeout:
      return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(message_));
    case Kind::Package:
    case Kind::Elf:
      return fmt::format("{}({})", kind_name(), cause_->debug());
  }
  // Fallback for a kind outside the enumerators; gives just its name.
  return std::string(kind_name());
}

}  // namespace ipu_driver

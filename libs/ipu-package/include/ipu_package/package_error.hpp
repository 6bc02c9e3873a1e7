// PackageError: the one exception type of the application package. Every
// fallible package operation (tile images, validation, file reading and
// writing) throws it; the device runner wraps it as its own package error.
// Kinds: Capnp (the message library failed), Io (an operating-system or
// compression failure), Utf8 (a text field is not UTF-8), SchemaEnum (an
// enumerant missing from the schema) and Invalid (a rule of the package broke).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ipu_common/error.hpp"
#include "ipu_common/file_io.hpp"

namespace ipu_package {

// Where a text stops being UTF-8: the length of its valid prefix and, for an
// invalid sequence, that sequence's byte count (none when the text ends in
// the middle of a sequence).
class Utf8Error : public std::exception {
 public:
  Utf8Error(std::size_t valid_up_to, std::optional<std::uint8_t> error_len);

  std::size_t valid_up_to() const noexcept { return valid_up_to_; }
  std::optional<std::uint8_t> error_len() const noexcept { return error_len_; }

  // "invalid utf-8 sequence of 1 bytes from index 5" or
  // "incomplete utf-8 byte sequence from index 5".
  const char* what() const noexcept override { return text_.c_str(); }
  // Utf8Error { valid_up_to: 5, error_len: Some(1) }
  std::string debug() const;

 private:
  std::size_t valid_up_to_;
  std::optional<std::uint8_t> error_len_;
  std::string text_;
};

// The message library's error for a 16-bit enumerant that the schema lacks:
// "Enum value or union discriminant {} was not present in the schema."
class NotInSchema : public std::exception {
 public:
  explicit NotInSchema(std::uint16_t value);
  std::uint16_t value() const noexcept { return value_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::uint16_t value_;
  std::string text_;
};

class PackageError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };

  // "Cap'n Proto error: {description}"; the source is the library's error.
  static PackageError capnp(std::string description);
  // "I/O error: {message} (os error {code})"; the source is a system_error.
  static PackageError io(std::error_code code);
  // "I/O error: {message}" for a failure with no operating-system code
  // (compression and decompression).
  static PackageError io(std::string message);
  // "I/O error: cannot {action} {path}: {reason}" for a refused file
  // operation; the source is the FileError, whose code io_code() returns.
  static PackageError io(const ipu_common::FileError& error);
  // "invalid UTF-8 text: {utf8 error}"
  static PackageError utf8(Utf8Error error);
  // "unknown schema enum value: Enum value or union discriminant {} was not
  // present in the schema."
  static PackageError schema_enum(std::uint16_t value);
  // "invalid package: {message}"; no source.
  static PackageError invalid(std::string message);

  Kind kind() const noexcept { return kind_; }
  // Invalid: its message; Capnp: the library's description; Io: the I/O
  // text after "I/O error: "; empty for Utf8 and SchemaEnum.
  const std::string& message() const noexcept { return message_; }
  // The operating-system code of an Io error (empty when it has none).
  std::error_code io_code() const noexcept { return io_code_; }
  // The wrapped error of Capnp, Io, Utf8 and SchemaEnum (a std::system_error
  // or std::runtime_error, a Utf8Error, a NotInSchema); nullptr for Invalid.
  const std::exception* source() const noexcept { return source_.get(); }

  // The kind name with its carried value: Capnp("..."),
  // Io(Os { code: 2, message: "..." }), Io("..."),
  // Io(File { action: "create", path: "...", reason: "..." }),
  // Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) }),
  // SchemaEnum(NotInSchema(2)), Invalid("...").
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  PackageError(Kind kind, std::string display, std::string message, std::error_code io_code,
               std::shared_ptr<const std::exception> source);

  Kind kind_;
  std::string message_;
  std::error_code io_code_;
  std::shared_ptr<const std::exception> source_;
};

std::string_view kind_name(PackageError::Kind kind) noexcept;

// Formats a message and throws it as an Invalid error.
template <typename... Args>
[[noreturn]] void fail_invalid(fmt::format_string<Args...> format, Args&&... args) {
  throw PackageError::invalid(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_package

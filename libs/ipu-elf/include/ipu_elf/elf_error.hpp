// ElfError: the one error type of the tile linker and kernel toolchain (object
// reading and writing, relocation, kernel inspection, linking, running the
// vendor's tools). Kinds: Io (an operating-system I/O error), Object (the ELF
// reader's error), Tool (a tool run that failed) and Link (a link rule).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ipu_common/error.hpp"

namespace ipu_elf {

class ElfError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t { Io, Object, Tool, Link };

  // Display "I/O error: <the OS error's message>". `context` (for example the
  // path being read) is kept in the source error and the debug form.
  static ElfError io(std::error_code code, std::string_view context = {});
  // Display "object error: <the reader's message>".
  static ElfError object(std::string reader_message);
  // Display "tool failed: <message>".
  static ElfError tool(std::string message);
  // Display "link error: <message>".
  static ElfError link(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The carried text: the OS message (Io), the reader's message (Object) or
  // the message (Tool, Link).
  const std::string& message() const noexcept { return message_; }
  // The OS error of an Io error; empty for the other kinds.
  std::error_code io_code() const noexcept { return code_; }
  // The source error: a std::system_error (Io) or the reader's error as a
  // std::runtime_error (Object); nullptr for Tool and Link.
  const std::exception* source() const noexcept { return source_.get(); }

  // Io("<context>: <message>"), Object("..."), Tool("..."), Link("...").
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  ElfError(Kind kind, std::string display, std::string message, std::error_code code,
           std::shared_ptr<const std::exception> source);

  Kind kind_;
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const std::exception> source_;
};

// Formats a message and throws it as a Link error.
template <typename... Args>
[[noreturn]] void fail_link(fmt::format_string<Args...> format, Args&&... args) {
  throw ElfError::link(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a message and throws it as an Object error.
template <typename... Args>
[[noreturn]] void fail_object(fmt::format_string<Args...> format, Args&&... args) {
  throw ElfError::object(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_elf

// ElfError construction, debug forms and source errors.
#include "ipu_elf/elf_error.hpp"

#include <stdexcept>

namespace ipu_elf {

// Stores the kind, the bare message, the error code and the optional source exception; the display
// text is passed to the ipu_common::Error base.
ElfError::ElfError(Kind kind, std::string display, std::string message, std::error_code code,
                   std::shared_ptr<const std::exception> source)
    : ipu_common::Error(std::move(display)),
      kind_(kind),
      message_(std::move(message)),
      code_(code),
      source_(std::move(source)) {}

ElfError ElfError::io(std::error_code code, std::string_view context) {
  std::string message = code.message();
  std::string display = fmt::format("I/O error: {}", message);
  // With a context, the system_error's what() text carries that context as well as the code's
  // message, and debug() of an Io error prints that text.
  auto source = context.empty() ? std::make_shared<const std::system_error>(code)
                                : std::make_shared<const std::system_error>(code, std::string(context));
  return ElfError(Kind::Io, std::move(display), std::move(message), code, std::move(source));
}

// The reader message is both the stored message and the text of the runtime_error kept as the
// source.
ElfError ElfError::object(std::string reader_message) {
  std::string display = fmt::format("object error: {}", reader_message);
  auto source = std::make_shared<const std::runtime_error>(reader_message);
  return ElfError(Kind::Object, std::move(display), std::move(reader_message), {}, std::move(source));
}

// Tool and link errors carry no error code and no source.
ElfError ElfError::tool(std::string message) {
  std::string display = fmt::format("tool failed: {}", message);
  return ElfError(Kind::Tool, std::move(display), std::move(message), {}, nullptr);
}

ElfError ElfError::link(std::string message) {
  std::string display = fmt::format("link error: {}", message);
  return ElfError(Kind::Link, std::move(display), std::move(message), {}, nullptr);
}

std::string_view ElfError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Io:
      return "Io";
    case Kind::Object:
      return "Object";
    case Kind::Tool:
      return "Tool";
    case Kind::Link:
      return "Link";
  }
  // Reached only for a kind value outside the four enumerators.
  return "Unknown";
}

std::string ElfError::debug() const {
  const std::string& text = kind_ == Kind::Io && source_ ? std::string(source_->what()) : message_;
  // Gives the kind name with the debug_quote'd text in parentheses; e.g. a link error on "missing
  // entry symbol main" prints Link(...) with that message quoted.
  return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(text));
}

}  // namespace ipu_elf

/*
 * Builds the two kinds of RuntimeError and renders them; debug quotes the display text only for
 * Message errors and otherwise prints the bare kind name.
 */
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

RuntimeError RuntimeError::message(std::string text) { return {Kind::Message, std::move(text)}; }

RuntimeError RuntimeError::integer_conversion() {
  return {Kind::IntegerConversion, std::string(kIntegerConversionMessage)};
}

std::string_view RuntimeError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Message:
      return "Message";
    case Kind::IntegerConversion:
      return "IntegerConversion";
  }
  // Reached only for a kind value outside the enumeration.
  return "Unknown";
}

std::string RuntimeError::debug() const {
  if (kind_ == Kind::Message) return fmt::format("Message({})", ipu_common::debug_quote(display()));
  return std::string(kind_name());
}

}  // namespace ipu_runtime

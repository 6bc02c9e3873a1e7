#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

RuntimeError RuntimeError::message(std::string message) {
  return RuntimeError(Kind::Message, std::move(message));
}

RuntimeError RuntimeError::integer_conversion() {
  return RuntimeError(Kind::IntegerConversion, "out of range integral type conversion attempted");
}

std::string RuntimeError::debug() const {
  if (kind_ == Kind::IntegerConversion) return "IntegerConversion";
  return "Message(" + ipu_common::debug_quote(display()) + ")";
}

std::string_view RuntimeError::kind_name() const noexcept {
  return kind_ == Kind::IntegerConversion ? "IntegerConversion" : "Message";
}

}  // namespace ipu_runtime

// ModelError construction and debug forms.
#include "ipu_models/model_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ipu_models {

// The prefixed display text goes to ipu_common::Error. message_ keeps the payload without its
// prefix, so callers can reuse it.
ModelError::ModelError(Kind kind, std::string display, std::string message, int os_error,
                       SafeTensorsFault fault)
    : ipu_common::Error(std::move(display)),
      kind_(kind),
      message_(std::move(message)),
      os_error_(os_error),
      fault_(fault) {}

ModelError ModelError::io(std::string_view context, int os_error) {
  // For example, io("cannot open x", ENOENT) gives the message "cannot open x: " followed by the
  // system's strerror text and "(os error N)", where N is that errno value. The display adds the
  // prefix "I/O error: ".
  std::string message = fmt::format("{}: {} (os error {})", context, std::strerror(os_error), os_error);
  std::string display = fmt::format("I/O error: {}", message);
  return ModelError(Kind::Io, std::move(display), std::move(message), os_error, SafeTensorsFault::None);
}

ModelError ModelError::safetensors(SafeTensorsFault fault, std::string message) {
  std::string display = fmt::format("SafeTensors error: {}", message);
  return ModelError(Kind::SafeTensors, std::move(display), std::move(message), 0, fault);
}

ModelError ModelError::tensor_not_found(std::string_view name) {
  // not_found_name_ is set only here. debug() prints this bare name for NotFound rather than the
  // full message.
  ModelError error = safetensors(SafeTensorsFault::NotFound, fmt::format("tensor \"{}\" not found", name));
  error.not_found_name_ = name;
  return error;
}

ModelError ModelError::invalid(std::string message) {
  std::string display = fmt::format("invalid SigLIP model: {}", message);
  return ModelError(Kind::Invalid, std::move(display), std::move(message), 0, SafeTensorsFault::None);
}

ModelError ModelError::json(std::string message) {
  std::string display = fmt::format("model metadata error: {}", message);
  return ModelError(Kind::Json, std::move(display), std::move(message), 0, SafeTensorsFault::None);
}

std::string_view ModelError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Io:
      return "Io";
    case Kind::SafeTensors:
      return "SafeTensors";
    case Kind::Invalid:
      return "Invalid";
    case Kind::Json:
      return "Json";
  }
  // This is reached only for a Kind value outside the enumerators.
  return "Invalid";
}

std::string ModelError::debug() const {
  if (kind_ == Kind::SafeTensors) {
    switch (fault_) {
      case SafeTensorsFault::NotFound:
        return fmt::format("SafeTensors(NotFound({}))", ipu_common::debug_quote(not_found_name_));
      case SafeTensorsFault::Layout:
        return fmt::format("SafeTensors(Layout({}))", ipu_common::debug_quote(message_));
      // A SafeTensors error whose fault is None or Header is printed as Header.
      default:
        return fmt::format("SafeTensors(Header({}))", ipu_common::debug_quote(message_));
    }
  }
  // Each non-SafeTensors kind prints as its kind name with the quoted payload, for example
  // Json("...").
  return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(message_));
}

}  // namespace ipu_models
